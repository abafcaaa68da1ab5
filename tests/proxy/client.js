// A gRPC-Web client as a page would run it: @improbable-eng/grpc-web over the
// Node HTTP transport, messages encoded with protobufjs from the real schemas.
//
//   node client.js CALL PROXY_URL ORIGIN REQUEST_JSON [METADATA_JSON]
//   node client.js bench PROXY_URL ORIGIN METADATA_JSON CONCURRENCY SECONDS
//
// CALL is "register" (qorv.zintaro.proxy_v1/RegisterZApp), "whoami",
// "unary" (zintaro.test.TestApp) or "token" (RegisterToken). ORIGIN "" sends
// no Origin header. Prints one JSON line per reply ({"msg": ...}), then one
// {"end": {code, message}} line.
'use strict';
const path = require('path');
const root = path.resolve(__dirname, '../..');
const protobuf = require(path.join(root, 'node_modules/protobufjs'));
const { grpc } = require(path.join(root, 'node_modules/@improbable-eng/grpc-web'));
const { NodeHttpTransport } = require(path.join(root,
  'node_modules/@improbable-eng/grpc-web-node-http-transport'));

// ZT_TRANSPORT=ws: the gRPC-Web WebSocket transport (call headers travel
// inside the stream); otherwise HTTP/1.1.
if (process.env.ZT_TRANSPORT === 'ws') {
  global.WebSocket = require(path.join(root, 'node_modules/ws'));
  grpc.setDefaultTransport(grpc.WebsocketTransport());
} else {
  grpc.setDefaultTransport(NodeHttpTransport());
}

const pbRoot = new protobuf.Root();
pbRoot.loadSync([path.join(root, 'proxy_v1/pb/proxy.proto'),
  path.join(root, 'tests/proto/testapp.proto')], { keepCase: true });

function method(service, name, reqType, resType, responseStream) {
  const Req = pbRoot.lookupType(reqType);
  const Res = pbRoot.lookupType(resType);
  return {
    methodName: name,
    service: { serviceName: service },
    requestStream: false,
    responseStream,
    requestType: function () {},
    responseType: {
      deserializeBinary: (bytes) => {
        const m = Res.decode(bytes);
        return { toObject: () => Res.toObject(m, { longs: Number, defaults: true }) };
      },
    },
    encode: (obj) => {
      const err = Req.verify(obj);
      if (err) throw new Error(err);
      return Req.encode(Req.fromObject(obj)).finish();
    },
  };
}

const calls = {
  register: method('qorv.zintaro.proxy_v1', 'RegisterZApp', 'qorv.zintaro.AppLaunchInfo',
    'qorv.zintaro.ProgressInfo', true),
  token: method('qorv.zintaro.proxy_v1', 'RegisterToken', 'qorv.zintaro.RegisterTokenReq',
    'qorv.zintaro.RegisterTokenRes', false),
  whoami: method('zintaro.test.TestApp', 'WhoAmI', 'zintaro.test.WhoAmIRequest',
    'zintaro.test.WhoAmIReply', false),
  unary: method('zintaro.test.TestApp', 'Unary', 'zintaro.test.EchoRequest',
    'zintaro.test.EchoReply', false),
};

function invoke(m, host, origin, reqObj, md, onMsg) {
  return new Promise((resolve) => {
    const bytes = m.encode(reqObj);
    const request = { serializeBinary: () => bytes };
    const metadata = new grpc.Metadata(md || {});
    if (origin) metadata.set('Origin', origin);
    grpc.invoke(m, {
      request, host, metadata,
      onMessage: (msg) => onMsg && onMsg(msg.toObject()),
      onEnd: (code, message) => resolve({ code, message }),
    });
  });
}

async function bench(host, origin, md, concurrency, seconds) {
  const m = calls.unary;
  const lat = [];
  const until = Date.now() + seconds * 1000;
  let failed = 0;
  async function worker() {
    while (Date.now() < until) {
      const t0 = process.hrtime.bigint();
      const r = await invoke(m, host, origin, { payload: Buffer.from('abc') }, md);
      if (r.code !== 0) failed++;
      lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }
  const t0 = Date.now();
  await Promise.all(Array.from({ length: concurrency }, worker));
  const elapsed = (Date.now() - t0) / 1000;
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  console.log(JSON.stringify({ concurrency, calls: lat.length, failed,
    rps: lat.length / elapsed, p50_ms: q(0.5), p99_ms: q(0.99) }));
}

async function main() {
  const [cmd, host, origin, a, b, c] = process.argv.slice(2);
  if (cmd === 'bench') {
    await bench(host, origin, JSON.parse(a), Number(b), Number(c));
    return;
  }
  const m = calls[cmd];
  if (!m) throw new Error('unknown call ' + cmd);
  const end = await invoke(m, host, origin, JSON.parse(a || '{}'), JSON.parse(b || '{}'),
    (msg) => console.log(JSON.stringify({ msg })));
  console.log(JSON.stringify({ end }));
}

main().catch((e) => { console.error(e); process.exit(1); });
