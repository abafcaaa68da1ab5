// Shared pieces of the gRPC-Web client tests: the front server as a child
// process, TestApp messages (protobufjs) shaped as the improbable-eng client
// wants them, and promise wrappers around its calls.
"use strict";
const { spawn } = require("node:child_process");
const readline = require("node:readline");
const protobuf = require("protobufjs");
const { grpc } = require("@improbable-eng/grpc-web");
const { NodeHttpTransport } = require("@improbable-eng/grpc-web-node-http-transport");
const WS = require("ws");

const root = protobuf.loadSync(process.env.TESTAPP_PROTO);
const T = (n) => root.lookupType("zintaro.test." + n);

// A message class with serializeBinary/deserializeBinary around a plain object.
function messageClass(type) {
  return class {
    constructor(obj) { this.obj = obj || {}; }
    serializeBinary() { return type.encode(type.fromObject(this.obj)).finish(); }
    static deserializeBinary(bytes) {
      return new this(type.toObject(type.decode(bytes), { longs: Number, defaults: true }));
    }
    toObject() { return this.obj; }
  };
}
const Echo = messageClass(T("EchoRequest"));
const Reply = messageClass(T("EchoReply"));
const BlockReq = messageClass(T("BlockRequest"));
const BlockReply = messageClass(T("BlockReply"));
const LastCancelReq = messageClass(T("LastCancelRequest"));
const LastCancelReply = messageClass(T("LastCancelReply"));
const PeerReq = messageClass(T("PeerRequest"));
const PeerReply = messageClass(T("PeerReply"));

function method(service, name, req, res, clientStream = false, serverStream = false) {
  return {
    methodName: name,
    service: { serviceName: service },
    requestStream: clientStream,
    responseStream: serverStream,
    requestType: req,
    responseType: res,
  };
}
const M = {
  Unary: method("zintaro.test.TestApp", "Unary", Echo, Reply),
  ServerStream: method("zintaro.test.TestApp", "ServerStream", Echo, Reply, false, true),
  ClientStream: method("zintaro.test.TestApp", "ClientStream", Echo, Reply, true, false),
  Bidi: method("zintaro.test.TestApp", "Bidi", Echo, Reply, true, true),
  Block: method("zintaro.test.TestApp", "Block", BlockReq, BlockReply),
  LastCancel: method("zintaro.test.TestApp", "LastCancel", LastCancelReq, LastCancelReply),
  Peer: method("zintaro.test.Front", "Peer", PeerReq, PeerReply),
};

// Starts the front server; resolves to { url, host, port, proc, stop }.
function startFront(pingMs) {
  const args = [process.env.TEST_BACKEND];
  if (pingMs !== undefined) args.push(String(pingMs));
  const proc = spawn(process.env.FRONT_SERVER, args, { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: proc.stdout });
    rl.on("line", (line) => {
      const m = /^listening on (\S+)$/.exec(line);
      if (m) {
        const [host, port] = [m[1].split(":")[0], Number(m[1].split(":")[1])];
        resolve({
          url: "http://" + m[1], host, port, proc,
          stop: () => new Promise((r) => { proc.once("exit", r); proc.stdin.end(); }),
        });
      }
    });
    proc.once("exit", (code) => reject(new Error("front server exited " + code)));
  });
}

// A WebSocket class for the improbable client that sends extra upgrade headers.
function wsWith(options) {
  return class extends WS {
    constructor(url, protocols) { super(url, protocols, options); }
  };
}

function httpTransport() { return NodeHttpTransport(); }
function wsTransport() { return grpc.WebsocketTransport(); }

// Runs a call to its end; resolves { code, message, headers, trailers, messages }.
// send: list of request objects; opts.transport, opts.metadata, opts.onClient(client).
function call(host, md, requests, opts = {}) {
  return new Promise((resolve) => {
    const out = { messages: [], headers: null, trailers: null };
    const client = grpc.client(md, {
      host, transport: opts.transport || httpTransport(), debug: false,
    });
    client.onHeaders((h) => { out.headers = h; });
    client.onMessage((m) => { out.messages.push(m.toObject()); if (opts.onMessage) opts.onMessage(m, client); });
    client.onEnd((code, message, trailers) => {
      out.code = code; out.message = message; out.trailers = trailers;
      resolve(out);
    });
    client.start(new grpc.Metadata(opts.metadata || {}));
    for (const r of requests) client.send(new md.requestType(r));
    if (!opts.keepOpen) client.finishSend();
    if (opts.onClient) opts.onClient(client);
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = {
  grpc, M, Echo, Reply, startFront, wsWith, httpTransport, wsTransport, call, sleep, WS,
};
