// A plain gRPC client (@grpc/grpc-js) for the proxy's plain front:
//   node plain_client.js ADDR METADATA_JSON
// calls zintaro.test.TestApp/WhoAmI with the metadata and prints one line
// {"end": {code, message}} (and {"msg": ...} on success).
'use strict';
const path = require('path');
const root = path.resolve(__dirname, '../..');
const grpc = require(path.join(root, 'node_modules/@grpc/grpc-js'));
const loader = require(path.join(root, 'node_modules/@grpc/proto-loader'));

const def = loader.loadSync(path.join(root, 'tests/proto/testapp.proto'), { keepCase: true });
const TestApp = grpc.loadPackageDefinition(def).zintaro.test.TestApp;
const [addr, mdJson] = process.argv.slice(2);
const client = new TestApp(addr, grpc.credentials.createInsecure());
const md = new grpc.Metadata();
for (const [k, v] of Object.entries(JSON.parse(mdJson || '{}'))) md.set(k, v);
client.WhoAmI({}, md, { deadline: Date.now() + 10000, waitForReady: true }, (err, res) => {
  if (res) console.log(JSON.stringify({ msg: res }));
  console.log(JSON.stringify({ end: err ? { code: err.code, message: err.details } : { code: 0, message: '' } }));
  client.close();
});
