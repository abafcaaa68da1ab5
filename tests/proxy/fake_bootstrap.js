// Plays the bootstrap daemon's AttachProxy for proxy start-up tests: serves
// qorv.zintaro.bootstrap on 127.0.0.1 (free port), prints "listening PORT",
// then one JSON line per AttachProxy request. MODE "fail" answers every
// AttachProxy with an error.
//   node fake_bootstrap.js [ok|fail]
'use strict';
const path = require('path');
const root = path.resolve(__dirname, '../..');
const grpc = require(path.join(root, 'node_modules/@grpc/grpc-js'));
const loader = require(path.join(root, 'node_modules/@grpc/proto-loader'));

const def = loader.loadSync(path.join(root, 'zbootstrap/pb/bootstrap.proto'), { keepCase: true });
const pkg = grpc.loadPackageDefinition(def).qorv.zintaro;
const mode = process.argv[2] || 'ok';

const server = new grpc.Server();
server.addService(pkg.bootstrap.service, {
  AttachProxy: (call, cb) => {
    console.log(JSON.stringify({ attach: call.request }));
    if (mode === 'fail') cb({ code: grpc.status.UNKNOWN, details: 'no launch waiting for this hash' });
    else cb(null, call.request);
  },
});
server.bindAsync('127.0.0.1:0', grpc.ServerCredentials.createInsecure(), (err, port) => {
  if (err) throw err;
  console.log('listening ' + port);
});
