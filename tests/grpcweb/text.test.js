// gRPC-Web text mode (base64 bodies) with Google's grpc-web client over
// XMLHttpRequest (xhr2 in Node), through the front server to the back end.
"use strict";
const test = require("node:test");
const assert = require("node:assert");
globalThis.XMLHttpRequest = require("xhr2");
const { GrpcWebClientBase, MethodDescriptor, MethodType } = require("grpc-web");
const { M, Echo, Reply, startFront } = require("./helpers");

let front;
test.before(async () => { front = await startFront(); });
test.after(async () => { await front.stop(); });

const client = new GrpcWebClientBase({ format: "text" });
const desc = (name, type) => new MethodDescriptor("/zintaro.test.TestApp/" + name, type, Echo, Reply,
  (r) => r.serializeBinary(), (b) => Reply.deserializeBinary(b));

function unary(req, md = {}) {
  return new Promise((resolve) => {
    let headers = null;
    const c = client.rpcCall(front.url + "/zintaro.test.TestApp/Unary", new Echo(req), md,
      desc("Unary", MethodType.UNARY), (err, resp) => resolve({ err, resp, headers }));
    c.on("metadata", (h) => { headers = h; });
  });
}

function stream(req, md = {}) {
  return new Promise((resolve) => {
    const out = { messages: [], status: null, err: null };
    const s = client.serverStreaming(front.url + "/zintaro.test.TestApp/ServerStream", new Echo(req), md,
      desc("ServerStream", MethodType.SERVER_STREAMING));
    s.on("data", (m) => out.messages.push(m.toObject()));
    s.on("status", (st) => { out.status = st; });
    s.on("error", (e) => { out.err = e; resolve(out); });
    s.on("end", () => resolve(out));
  });
}

test("unary in text mode", async () => {
  for (const p of ["", "a", "ab", "abc", "text mode ✓"]) {
    const r = await unary({ payload: Buffer.from(p) });
    assert.strictEqual(r.err, null, String(r.err && r.err.message));
    assert.strictEqual(Buffer.from(r.resp.toObject().payload).toString(), p);
  }
});

test("server stream in text mode: each frame its own base64 block", async () => {
  const r = await stream({ payload: Buffer.from("xy"), replies: 3 });
  assert.strictEqual(r.err, null, String(r.err && r.err.message));
  assert.deepStrictEqual(r.messages.map((m) => Buffer.from(m.payload).toString()), ["xy", "xy", "xy"]);
  assert.strictEqual(r.status.code, 0);
});

test("errors and metadata in text mode", async () => {
  const e = await unary({ failCode: 5, failMessage: "no such thing" });
  assert.strictEqual(e.err.code, 5);
  assert.strictEqual(e.err.message, "no such thing");
  const s = await stream({ replies: 1, failCode: 10, failMessage: "aborted late" });
  assert.strictEqual(s.messages.length, 1);
  assert.strictEqual(s.err.code, 10);
  assert.strictEqual(s.err.message, "aborted late");
  const m = await unary({ echoMetadata: true }, { "x-text": "tv" });
  assert.strictEqual(m.err, null);
  assert.strictEqual(m.headers["echo-x-text"], "tv");
});

test("deadline from the client becomes grpc-timeout", async () => {
  const tag = "deadline-text-" + process.pid;
  const before = Date.now();
  const Block = new MethodDescriptor("/zintaro.test.TestApp/Block", MethodType.UNARY,
    M.Block.requestType, M.Block.responseType, (r) => r.serializeBinary(), (b) => M.Block.responseType.deserializeBinary(b));
  const err = await new Promise((resolve) => client.rpcCall(front.url + "/zintaro.test.TestApp/Block",
    new M.Block.requestType({ tag }), { deadline: String(before + 600) }, Block, (e) => resolve(e)));
  assert.strictEqual(err.code, 4, err.message);
  const LC = new MethodDescriptor("/zintaro.test.TestApp/LastCancel", MethodType.UNARY,
    M.LastCancel.requestType, M.LastCancel.responseType, (r) => r.serializeBinary(),
    (b) => M.LastCancel.responseType.deserializeBinary(b));
  const last = await new Promise((resolve) => client.rpcCall(front.url + "/zintaro.test.TestApp/LastCancel",
    new M.LastCancel.requestType({ tag }), {}, LC, (e, r) => resolve(r)));
  const dl = last.toObject().deadlineUnixMs;
  assert.ok(dl >= before + 400 && dl <= before + 1200, `deadline ${dl - before} ms after start`);
});
