// One call of zintaro.test.TestApp/WhoAmI through the proxy's plain front with
// @grpc/grpc-js, as the calling user would make it:
//   node plain_call.js ADDR METADATA_JSON
// The front accepts only an x-zintaro-remoteaddr equal to the connection's
// own address, so the client binds its end to a port it chose and names it.
// Prints {"msg": reply} on success, then {"end": {code, message}}.
'use strict';
const net = require('net');
const path = require('path');
const root = path.resolve(__dirname, '../..');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function main() {
  const [addr, mdJson] = process.argv.slice(2);
  const localPort = await freePort();
  // grpc-js opens its TCP connection with net.connect(address, cb).
  const connect = net.connect;
  net.connect = function (opts, ...rest) {
    if (opts && typeof opts === 'object' && !opts.path) {
      opts = Object.assign({}, opts, { localAddress: '127.0.0.1', localPort });
    }
    return connect.call(this, opts, ...rest);
  };
  const grpc = require(path.join(root, 'node_modules/@grpc/grpc-js'));
  const loader = require(path.join(root, 'node_modules/@grpc/proto-loader'));
  const def = loader.loadSync(path.join(root, 'tests/proto/testapp.proto'),
    { keepCase: true, longs: Number, defaults: true });
  const TestApp = grpc.loadPackageDefinition(def).zintaro.test.TestApp;
  const client = new TestApp(addr, grpc.credentials.createInsecure());
  const md = new grpc.Metadata();
  for (const [k, v] of Object.entries(JSON.parse(mdJson || '{}'))) md.set(k, v);
  md.set('x-zintaro-remoteaddr', `127.0.0.1:${localPort}`);
  client.WhoAmI({}, md, { deadline: Date.now() + 20000 }, (err, res) => {
    if (res) console.log(JSON.stringify({ msg: res }));
    console.log(JSON.stringify({ end: err ? { code: err.code, message: err.details }
      : { code: 0, message: '' } }));
    client.close();
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
