// gRPC-Web over WebSocket ("grpc-websockets") with the improbable-eng
// WebsocketTransport and the `ws` package standing in for the browser's
// WebSocket, through the front server to the real test back end.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { grpc, M, startFront, call, sleep, wsWith, WS } = require("./helpers");

let front;
test.before(async () => {
  globalThis.WebSocket = WS;
  front = await startFront(200);  // pings every 200 ms
});
test.after(async () => { await front.stop(); });

const ws = () => grpc.WebsocketTransport();
const payloads = (r) => r.messages.map((m) => Buffer.from(m.payload).toString());

test("the four call kinds", async () => {
  const u = await call(front.url, M.Unary, [{ payload: Buffer.from("u") }], { transport: ws() });
  assert.strictEqual(u.code, grpc.Code.OK, u.message);
  assert.deepStrictEqual(payloads(u), ["u"]);

  const s = await call(front.url, M.ServerStream, [{ payload: Buffer.from("s"), replies: 4 }], { transport: ws() });
  assert.strictEqual(s.code, grpc.Code.OK, s.message);
  assert.deepStrictEqual(payloads(s), ["s", "s", "s", "s"]);

  const c = await call(front.url, M.ClientStream,
    ["a", "b", "c", ""].map((p) => ({ payload: Buffer.from(p) })), { transport: ws() });
  assert.strictEqual(c.code, grpc.Code.OK, c.message);
  assert.deepStrictEqual(payloads(c), ["abc"]);
  assert.strictEqual(c.messages[0].received, 4);

  const b = await call(front.url, M.Bidi,
    ["1", "2", "3"].map((p) => ({ payload: Buffer.from(p) })), { transport: ws() });
  assert.strictEqual(b.code, grpc.Code.OK, b.message);
  assert.deepStrictEqual(payloads(b), ["1", "2", "3"]);
});

test("bidi is interactive: each reply comes before the next request", async () => {
  const got = [];
  const r = await new Promise((resolve) => {
    const client = grpc.client(M.Bidi, { host: front.url, transport: ws() });
    let n = 0;
    client.onMessage((m) => {
      got.push(Buffer.from(m.toObject().payload).toString());
      n++;
      if (n < 3) client.send(new M.Bidi.requestType({ payload: Buffer.from("m" + n) }));
      else client.finishSend();
    });
    client.onEnd((code, message) => resolve({ code, message }));
    client.start(new grpc.Metadata({}));
    client.send(new M.Bidi.requestType({ payload: Buffer.from("m0") }));
  });
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.deepStrictEqual(got, ["m0", "m1", "m2"]);
});

test("status, metadata and -bin over WebSocket", async () => {
  const bin = Buffer.from([0, 0xff, 0x10]);
  const r = await call(front.url, M.Bidi,
    [{ payload: Buffer.from("x"), echoMetadata: true, failCode: 9, failMessage: "bad state ✓",
       trailers: [{ key: "t-bin", value: bin }] }],
    { transport: ws(), metadata: { "x-a": "1", "x-b-bin": bin.toString("base64") } });
  assert.strictEqual(r.code, 9);
  assert.strictEqual(r.message, "bad state ✓");
  assert.deepStrictEqual(payloads(r), ["x"]);
  assert.deepStrictEqual(r.headers.get("echo-x-a"), ["1"]);
  assert.deepStrictEqual(Buffer.from(r.headers.get("echo-x-b-bin")[0], "base64"), bin);
  assert.deepStrictEqual(Buffer.from(r.trailers.get("t-bin")[0], "base64"), bin);

  const only = await call(front.url, M.Unary, [{ failCode: 7, failMessage: "denied!" }], { transport: ws() });
  assert.strictEqual(only.code, 7);
  assert.strictEqual(only.message, "denied!");
});

test("8 MiB messages over WebSocket", async () => {
  const big = Buffer.alloc(8 << 20, 3);
  const r = await call(front.url, M.Bidi, [{ payload: big }, { payload: Buffer.from("small") }], { transport: ws() });
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.ok(Buffer.from(r.messages[0].payload).equals(big));
  assert.strictEqual(payloads(r)[1], "small");
});

test("client cancel and close reach the back end", async () => {
  const tag = "cancel-ws-" + process.pid;
  call(front.url, M.Block, [{ tag }], { transport: ws(), onClient: (c) => setTimeout(() => c.close(), 300) });
  await sleep(1200);
  const r = await call(front.url, M.LastCancel, [{ tag }]);
  assert.strictEqual(r.messages[0].started, true);
  assert.strictEqual(r.messages[0].cancelled, true);
});

test("grpc-timeout over WebSocket", async () => {
  const tag = "deadline-ws-" + process.pid;
  const before = Date.now();
  const r = await call(front.url, M.Block, [{ tag }], { transport: ws(), metadata: { "grpc-timeout": "500m" } });
  assert.strictEqual(r.code, grpc.Code.DeadlineExceeded, r.message);
  const last = await call(front.url, M.LastCancel, [{ tag }]);
  const dl = last.messages[0].deadlineUnixMs;
  assert.ok(dl >= before + 400 && dl <= before + 1300, `deadline ${dl - before} ms after start`);
});

test("back end dying mid-stream over WebSocket", async () => {
  const r = await call(front.url, M.Bidi, [{ payload: Buffer.from("d"), dieAfter: 1 }, { payload: Buffer.from("e") }],
    { transport: ws() });
  assert.notStrictEqual(r.code, grpc.Code.OK);
  assert.ok(r.messages.length <= 1);
  let ok;
  for (let i = 0; i < 20; i++) {
    ok = await call(front.url, M.Unary, [{ payload: Buffer.from("z") }], { transport: ws() });
    if (ok.code === grpc.Code.OK) break;
    await sleep(100);
  }
  assert.strictEqual(ok.code, grpc.Code.OK, ok.message);
});

test("X-Zintaro-Remoteaddr inside the stream is replaced", async () => {
  // Sent as a stream header by the client, and as an upgrade header too.
  const Sneaky = wsWith({ headers: { "X-Zintaro-Remoteaddr": "6.6.6.6:1" }, origin: "http://evil.example" });
  for (const W of [WS, Sneaky]) {
    globalThis.WebSocket = W;
    const r = await call(front.url, M.Peer, [{}], { transport: ws(), metadata: { "x-zintaro-remoteaddr": "6.6.6.6:666" } });
    assert.strictEqual(r.code, grpc.Code.OK, r.message);
    assert.match(r.messages[0].peer, /^127\.0\.0\.1:\d+$/);
  }
  globalThis.WebSocket = WS;
});

test("server pings an idle stream", async () => {
  let pings = 0;
  const Counting = class extends WS {
    constructor(url, protocols) { super(url, protocols); this.on("ping", () => pings++); }
  };
  globalThis.WebSocket = Counting;
  const r = await call(front.url, M.Bidi, [{ payload: Buffer.from("p"), sleepMs: 900 }], { transport: ws() });
  globalThis.WebSocket = WS;
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.ok(pings >= 2, `pings: ${pings}`);
});

test("upgrade without the sub-protocol is not a gRPC call", async () => {
  const sock = new WS(front.url.replace("http", "ws") + "/zintaro.test.TestApp/Unary");
  const err = await new Promise((resolve) => { sock.on("error", resolve); sock.on("open", () => resolve(null)); });
  assert.ok(err, "plain upgrade must be refused");
});
