// One gRPC-Web call to the bootstrap service, as a web page makes it:
// @improbable-eng/grpc-web over the Node HTTP transport, messages encoded with
// protobufjs from zbootstrap/pb/bootstrap.proto.
//
//   node grpcweb_client.js <http://host:port> <Method> '<request JSON>' ['<metadata JSON>']
//
// Prints one JSON line: {status, message, response, headers}.
const path = require('path');
const protobuf = require('protobufjs');
const { grpc } = require('@improbable-eng/grpc-web');
const { NodeHttpTransport } = require('@improbable-eng/grpc-web-node-http-transport');

const [host, method, requestJson, metadataJson] = process.argv.slice(2);
const root = protobuf.loadSync(path.join(__dirname, '..', '..', 'zbootstrap', 'pb', 'bootstrap.proto'));
const service = root.lookupService('qorv.zintaro.bootstrap');
const rpc = service.methods[method];
if (!rpc) throw new Error('no method ' + method);
rpc.resolve();

function messageClass(type) {
  return class {
    constructor(obj) { this.obj = obj; }
    serializeBinary() { return type.encode(type.fromObject(this.obj)).finish(); }
    static deserializeBinary(bytes) {
      return new this(type.toObject(type.decode(bytes), { defaults: true, arrays: true, objects: true }));
    }
    toObject() { return this.obj; }
  };
}

const Request = messageClass(rpc.resolvedRequestType);
const Response = messageClass(rpc.resolvedResponseType);
const descriptor = {
  methodName: method,
  service: { serviceName: 'qorv.zintaro.bootstrap' },
  requestStream: false,
  responseStream: false,
  requestType: Request,
  responseType: Response,
};

grpc.unary(descriptor, {
  request: new Request(JSON.parse(requestJson || '{}')),
  host,
  metadata: new grpc.Metadata(JSON.parse(metadataJson || '{}')),
  transport: NodeHttpTransport(),
  onEnd: (res) => {
    const headers = {};
    res.headers.forEach((k, v) => { headers[k] = v; });
    process.stdout.write(JSON.stringify({
      status: res.status,
      message: res.statusMessage,
      response: res.message ? res.message.toObject() : null,
      headers,
    }) + '\n');
  },
});
