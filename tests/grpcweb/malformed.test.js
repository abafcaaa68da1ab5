// Malformed gRPC-Web bodies and WebSocket streams get a clean error, and the
// front keeps serving afterwards.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const http = require("node:http");
const { grpc, M, startFront, call, WS } = require("./helpers");

let front;
test.before(async () => { front = await startFront(); });
test.after(async () => { await front.stop(); });

function post(body, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: front.host, port: front.port, path: "/zintaro.test.TestApp/Unary", method: "POST",
      headers: { "content-type": "application/grpc-web+proto", "x-grpc-web": "1", ...headers },
    }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end(body);
  });
}

const frame = (flag, len, payload) => {
  const b = Buffer.alloc(5);
  b[0] = flag;
  b.writeUInt32BE(len, 1);
  return Buffer.concat([b, payload]);
};

async function stillServing() {
  const r = await call(front.url, M.Unary, [{ payload: Buffer.from("alive") }]);
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.strictEqual(Buffer.from(r.messages[0].payload).toString(), "alive");
}

test("malformed HTTP bodies", async () => {
  const text = { "content-type": "application/grpc-web-text", accept: "application/grpc-web-text" };
  const cases = [
    { name: "length beyond body", body: frame(0, 10, Buffer.from("abc")), grpcStatus: "3" },
    { name: "oversized length", body: frame(0, 0xffffffff, Buffer.from("abc")), grpcStatus: "3" },
    { name: "half a prefix", body: Buffer.from([0, 0, 0]), grpcStatus: "3" },
    { name: "compressed flag", body: frame(1, 2, Buffer.from("ab")), grpcStatus: "3" },
    { name: "trailer flag from client", body: frame(0x80, 2, Buffer.from("ab")), grpcStatus: "3" },
    { name: "valid frame then garbage", body: Buffer.concat([frame(0, 0, Buffer.alloc(0)), Buffer.from([9])]), grpcStatus: "3" },
    { name: "bad base64", body: Buffer.from("!!!!"), headers: text, httpStatus: 400 },
    { name: "base64 not whole groups", body: Buffer.from("AAAAAAU"), headers: text, httpStatus: 400 },
    { name: "base64 of a truncated frame", body: Buffer.from(frame(0, 9, Buffer.from("x")).toString("base64")), headers: text, grpcStatus: "3" },
    { name: "bad grpc-timeout", body: frame(0, 0, Buffer.alloc(0)), headers: { "grpc-timeout": "soon" }, httpStatus: 400 },
    { name: "bad -bin header", body: frame(0, 0, Buffer.alloc(0)), headers: { "x-k-bin": "!!*" }, httpStatus: 400 },
  ];
  for (const c of cases) {
    const r = await post(c.body, c.headers);
    if (c.httpStatus) {
      assert.strictEqual(r.status, c.httpStatus, c.name);
    } else {
      assert.strictEqual(r.status, 200, c.name);
      assert.strictEqual(r.headers["grpc-status"], c.grpcStatus, c.name);
      assert.strictEqual(r.body.length, 0, c.name);
    }
    await stillServing();
  }
});

// A raw grpc-websockets exchange: returns the frames the server sent and the close code.
function rawWs(messages) {
  return new Promise((resolve, reject) => {
    const sock = new WS(front.url.replace("http", "ws") + "/zintaro.test.TestApp/Bidi", ["grpc-websockets"]);
    const got = [];
    sock.on("open", () => { for (const m of messages) sock.send(m.data, { binary: m.binary !== false }); });
    sock.on("message", (d) => got.push(Buffer.from(d)));
    sock.on("close", (code) => resolve({ got, code }));
    sock.on("error", reject);
  });
}

test("malformed WebSocket streams", async () => {
  const hdr = { data: Buffer.from("content-type: application/grpc-web+proto\r\nx-grpc-web: 1\r\n") };
  const cases = [
    { name: "unknown message kind", msgs: [hdr, { data: Buffer.from([7, 1, 2]) }] },
    { name: "text message", msgs: [hdr, { data: "hello", binary: false }] },
    { name: "bad frame flag", msgs: [hdr, { data: Buffer.concat([Buffer.from([0]), frame(0x42, 1, Buffer.from("a"))]) }] },
    { name: "truncated frame at half-close", msgs: [hdr, { data: Buffer.concat([Buffer.from([0]), frame(0, 50, Buffer.from("a"))]) }, { data: Buffer.from([1]) }] },
    { name: "empty message", msgs: [hdr, { data: Buffer.alloc(0) }] },
  ];
  for (const c of cases) {
    const r = await rawWs(c.msgs);
    const last = r.got[r.got.length - 1];
    assert.ok(last && last[0] === 0x80, c.name);
    assert.match(last.subarray(5).toString(), /grpc-status: 3\r\n/, c.name);
    assert.strictEqual(r.code, 1000, c.name);
    await stillServing();
  }
});

test("well-formed raw WebSocket call: one frame per message, then close", async () => {
  const hdr = { data: Buffer.from("x-grpc-web: 1\r\n") };
  const T = M.Bidi.requestType;
  const msg = Buffer.from(new T({ payload: Buffer.from("raw") }).serializeBinary());
  // The request frame split over two WebSocket messages.
  const f = frame(0, msg.length, msg);
  const r = await rawWs([hdr, { data: Buffer.concat([Buffer.from([0]), f.subarray(0, 3)]) },
    { data: Buffer.concat([Buffer.from([0]), f.subarray(3)]) }, { data: Buffer.from([1]) }]);
  assert.strictEqual(r.code, 1000);
  assert.deepStrictEqual(r.got.map((g) => g[0]), [0x80, 0x00, 0x80]);
  for (const g of r.got) assert.strictEqual(g.readUInt32BE(1), g.length - 5);
  assert.match(r.got[2].subarray(5).toString(), /^grpc-status: 0\r\n/);
});
