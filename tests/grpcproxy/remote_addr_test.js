// A real grpc-js client against the plain front: the connection's own address
// passes, a forged x-zintaro-remoteaddr is refused before the director, and a
// call without the key is the director's to reject.
// Usage: node remote_addr_test.js <zintaro-test-backend> <grpcproxy_front_server>
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const [backendBin, frontBin] = process.argv.slice(2);
const children = [];
process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));

function start(bin, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(child);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`${bin} exited ${code}`)));
    readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line.split(' ').pop()));
  });
}

const def = grpc.loadPackageDefinition(protoLoader.loadSync(
  path.join(__dirname, '../proto/testapp.proto'), { longs: Number, defaults: true }));

const unary = (client, method, req, md) => new Promise((resolve) => {
  client[method](req, md || new grpc.Metadata(), (err, reply) => resolve({ err, reply }));
});

async function main() {
  const backend = await start(backendBin, ['--port=0']);
  const front = await start(frontBin, [`--backend=${backend}`]);
  const channelOpts = { 'grpc.use_local_subchannel_pool': 1 };
  const frontClient = new def.zintaro.test.Front(front, grpc.credentials.createInsecure(), channelOpts);
  // Share the Front client's connection so both see the same remote address.
  const app = new def.zintaro.test.TestApp(front, grpc.credentials.createInsecure(),
    { channelOverride: frontClient.getChannel() });

  const who = await unary(frontClient, 'Peer', {});
  assert.ifError(who.err);
  const peer = who.reply.peer;
  // gRPC C++ listens on AF_INET6 with v4-mapped addresses, yet reports IPv4 clients as IPv4.
  assert.match(peer, /^127\.0\.0\.1:\d+$/);

  const calls = async () => (await unary(frontClient, 'Peer', {})).reply.directorCalls;

  // The connection's own address: forwarded, and the back end sees the key.
  let md = new grpc.Metadata();
  md.set('x-zintaro-remoteaddr', peer);
  let before = await calls();
  let r = await unary(app, 'Unary', { payload: Buffer.from('ok'), echoMetadata: true }, md);
  assert.ifError(r.err);
  assert.strictEqual(r.reply.payload.toString(), 'ok');
  assert.strictEqual(await calls(), before + 1);

  // Forged: refused before the director.
  for (const forged of ['127.0.0.1:1', `127.0.0.2:${peer.split(':')[1]}`, '']) {
    md = new grpc.Metadata();
    md.set('x-zintaro-remoteaddr', forged);
    before = await calls();
    r = await unary(app, 'Unary', { payload: Buffer.from('forged') }, md);
    assert.ok(r.err, `forged ${forged} was accepted`);
    assert.strictEqual(r.err.code, grpc.status.PERMISSION_DENIED);
    assert.strictEqual(r.err.details,
      `x-zintaro-remoteaddr "${forged}" does not match the connection's address "${peer}"`);
    assert.strictEqual(await calls(), before, 'the director saw a forged call');
  }

  // Without the key the director decides (and this one refuses).
  before = await calls();
  r = await unary(app, 'Unary', { payload: Buffer.from('none') });
  assert.strictEqual(r.err && r.err.code, grpc.status.UNKNOWN);
  assert.strictEqual(r.err.details, 'no x-zintaro-remoteaddr');
  assert.strictEqual(await calls(), before + 1);

  // A server stream through the front from grpc-js, with metadata both ways.
  md = new grpc.Metadata();
  md.set('x-zintaro-remoteaddr', peer);
  md.set('x-tag-bin', Buffer.from([0, 1, 255]));
  const got = [];
  const trailers = await new Promise((resolve, reject) => {
    const call = app.ServerStream({ payload: Buffer.from('s'), replies: 3, echoMetadata: true }, md);
    call.on('data', (m) => got.push(m.index));
    call.on('status', (s) => resolve(s));
    call.on('error', reject);
  });
  assert.deepStrictEqual(got, [0, 1, 2]);
  assert.deepStrictEqual(trailers.metadata.get('echo-x-tag-bin')[0], Buffer.from([0, 1, 255]));
  assert.strictEqual(trailers.metadata.get('echo-x-zintaro-remoteaddr')[0], peer);
  assert.strictEqual(trailers.metadata.get('echo-user-agent').length, 1);

  frontClient.close();
  console.log('ok');
  process.exit(0);
}

main().catch((e) => { console.error(e); process.exit(1); });
