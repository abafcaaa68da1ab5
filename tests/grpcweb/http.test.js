// gRPC-Web over HTTP/1.1 with the improbable-eng client and its Node
// transport, through the front server to the real test back end.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
const http = require("node:http");
const { grpc, M, startFront, call, sleep } = require("./helpers");

let front;
test.before(async () => { front = await startFront(); });
test.after(async () => { await front.stop(); });

function raw(path, method, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: front.host, port: front.port, path, method, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    if (body) req.write(body);
    req.end();
  });
}

test("unary and server streaming", async (t) => {
  const cases = [
    { md: M.Unary, req: { payload: Buffer.from("hello") }, want: ["hello"] },
    { md: M.ServerStream, req: { payload: Buffer.from("s"), replies: 5 }, want: ["s", "s", "s", "s", "s"] },
    { md: M.Unary, req: {}, want: [""] },
  ];
  for (const c of cases) {
    const r = await call(front.url, c.md, [c.req]);
    assert.strictEqual(r.code, grpc.Code.OK, r.message);
    assert.deepStrictEqual(r.messages.map((m) => Buffer.from(m.payload).toString()), c.want);
    assert.deepStrictEqual(r.messages.map((m) => m.index), c.want.map((_, i) => i));
  }
});

test("server stream arrives as it is produced", async () => {
  const times = [];
  const start = Date.now();
  const r = await call(front.url, M.ServerStream, [{ payload: Buffer.from("x"), replies: 3, sleepMs: 300 }],
    { onMessage: () => times.push(Date.now() - start) });
  assert.strictEqual(r.code, grpc.Code.OK);
  assert.strictEqual(times.length, 3);
  // The first reply must not wait for the last.
  assert.ok(times[0] < times[2] - 400, `arrival times ${times}`);
});

test("status codes and messages", async () => {
  const cases = [
    { md: M.Unary, req: { failCode: 5, failMessage: "not found ✓ 100%" } },
    { md: M.Unary, req: { failCode: 7, failMessage: "denied" } },
    { md: M.ServerStream, req: { replies: 2, failCode: 9, failMessage: "after replies" }, n: 2 },
    { md: M.Unary, req: { failCode: 3, failMessage: "line1\nline2" } },
  ];
  for (const c of cases) {
    const r = await call(front.url, c.md, [c.req]);
    assert.strictEqual(r.code, c.req.failCode);
    assert.strictEqual(r.message, c.req.failMessage);
    assert.strictEqual(r.messages.length, c.n || 0);
  }
  const unknown = await call(front.url, { ...M.Unary, service: { serviceName: "zintaro.test.Nope" } }, [{}]);
  assert.strictEqual(unknown.code, grpc.Code.Unimplemented);
});

test("metadata both ways, -bin included", async () => {
  const bin = Buffer.from([0, 1, 2, 0xfe, 0xff]);
  const r = await call(front.url, M.Unary,
    [{ payload: Buffer.from("m"), echoMetadata: true,
       trailers: [{ key: "t-bin", value: bin }, { key: "t-text", value: Buffer.from("tv") }] }],
    { metadata: { "x-custom": "v1", "x-raw-bin": bin.toString("base64"), "X-Upper": "Up" } });
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.deepStrictEqual(r.headers.get("echo-x-custom"), ["v1"]);
  assert.deepStrictEqual(r.headers.get("echo-x-upper"), ["Up"]);
  assert.deepStrictEqual(Buffer.from(r.headers.get("echo-x-raw-bin")[0], "base64"), bin);
  assert.deepStrictEqual(Buffer.from(r.trailers.get("t-bin")[0], "base64"), bin);
  assert.deepStrictEqual(r.trailers.get("t-text"), ["tv"]);
  // Hop-by-hop and framing headers are not call metadata.
  for (const h of ["echo-connection", "echo-content-type", "echo-content-length", "echo-host"])
    assert.deepStrictEqual(r.headers.get(h), [], h);
});

test("8 MiB messages both ways", async () => {
  const big = Buffer.alloc(8 << 20, 7);
  big[12345] = 9;
  const r = await call(front.url, M.Unary, [{ payload: big }]);
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.ok(Buffer.from(r.messages[0].payload).equals(big));
  const s = await call(front.url, M.ServerStream, [{ replySize: 8 << 20, replies: 2 }]);
  assert.strictEqual(s.code, grpc.Code.OK, s.message);
  assert.deepStrictEqual(s.messages.map((m) => m.payload.length), [8 << 20, 8 << 20]);
});

test("back end that dies mid-stream", async () => {
  const r = await call(front.url, M.ServerStream, [{ payload: Buffer.from("d"), replies: 5, dieAfter: 2 }]);
  assert.strictEqual(r.messages.length, 2);
  assert.notStrictEqual(r.code, grpc.Code.OK);
  // The front goes on serving; the director starts a new back end once it
  // has noticed the old one is gone.
  let ok;
  for (let i = 0; i < 20; i++) {
    ok = await call(front.url, M.Unary, [{ payload: Buffer.from("after") }]);
    if (ok.code === grpc.Code.OK) break;
    await sleep(100);
  }
  assert.strictEqual(ok.code, grpc.Code.OK, ok.message);
});

test("client cancel reaches the back end", async () => {
  const tag = "cancel-http-" + process.pid;
  const done = call(front.url, M.Block, [{ tag }], {
    onClient: (c) => setTimeout(() => c.close(), 300),
  });
  await sleep(1500);
  const r = await call(front.url, M.LastCancel, [{ tag }]);
  assert.strictEqual(r.code, grpc.Code.OK, r.message);
  assert.strictEqual(r.messages[0].started, true);
  assert.strictEqual(r.messages[0].cancelled, true);
  void done;
});

test("grpc-timeout reaches the back end as a deadline", async () => {
  const tag = "deadline-http-" + process.pid;
  const before = Date.now();
  const r = await call(front.url, M.Block, [{ tag }], { metadata: { "grpc-timeout": "700m" } });
  assert.strictEqual(r.code, grpc.Code.DeadlineExceeded, r.message);
  const last = await call(front.url, M.LastCancel, [{ tag }]);
  const dl = last.messages[0].deadlineUnixMs;
  assert.ok(dl >= before + 600 && dl <= before + 1500, `deadline ${dl - before} ms after start`);
});

test("X-Zintaro-Remoteaddr sent by the client is replaced", async () => {
  const r = await call(front.url, M.Peer, [{}], { metadata: { "X-Zintaro-Remoteaddr": "6.6.6.6:666" } });
  assert.strictEqual(r.code, grpc.Code.OK, `${r.code} ${r.message}`);
  assert.match(r.messages[0].peer, /^127\.0\.0\.1:\d+$/);
  // Through the forwarder too: the back end echoes what reached it.
  const e = await call(front.url, M.Unary, [{ echoMetadata: true }],
    { metadata: { "x-zintaro-remoteaddr": "6.6.6.6:666" } });
  assert.deepStrictEqual(e.headers.get("echo-x-zintaro-remoteaddr").length, 1);
  assert.match(e.headers.get("echo-x-zintaro-remoteaddr")[0], /^127\.0\.0\.1:\d+$/);
});

test("CORS preflight from any origin and actual-response headers", async () => {
  for (const origin of ["http://example.com", "https://a.b.c:8443", "null"]) {
    const r = await raw("/any/path/at/all", "OPTIONS", {
      Origin: origin, "Access-Control-Request-Method": "POST",
      "Access-Control-Request-Headers": "content-type, x-grpc-web, x-zintaro-app-name",
    });
    assert.strictEqual(r.status, 200);
    assert.strictEqual(r.headers["access-control-allow-origin"], origin);
    assert.strictEqual(r.headers["access-control-allow-credentials"], "true");
    assert.strictEqual(r.headers["access-control-max-age"], "600");
    assert.match(r.headers["access-control-allow-headers"], /x-zintaro-app-name/);
  }
  const r = await call(front.url, M.Unary, [{ failCode: 5, failMessage: "nf" }], { metadata: { origin: "http://o.example" } });
  assert.strictEqual(r.code, 5);
  assert.deepStrictEqual(r.headers.get("access-control-allow-origin"), ["http://o.example"]);
  assert.match(r.headers.get("access-control-expose-headers")[0], /grpc-status, grpc-message/);
  const ok = await call(front.url, M.Unary, [{ echoMetadata: true }], { metadata: { origin: "http://o.example", "x-k": "v" } });
  assert.match(ok.headers.get("access-control-expose-headers")[0], /echo-x-k/);
});

test("raw address path and non-gRPC requests", async () => {
  const r = await raw("/__raw_grpc_addr__?x=1", "GET");
  assert.strictEqual(r.status, 200);
  assert.match(r.body.toString(), /^raw:127\.0\.0\.1:\d+$/);
  const slash = await raw("/__raw_grpc_addr__/", "GET");
  assert.strictEqual(slash.status, 400);
});
