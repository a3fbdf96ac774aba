// The tus test peer of the put.io uploads: @tus/server with @tus/file-store on a loopback
// port, behind a check of the bearer token put.io's upload endpoint asks for. Upload ids are
// whole numbers, and the reply that completes an upload names the new file in
// "Putio-File-Id", as put.io's endpoint does. Each finished upload is recorded as
// FINISHED/<id>.json ({"id", "size", "metadata"}); its bytes are DIR/<id>.
//
//   node tus_peer.mjs --port P --dir DIR --finished FINISHED --token T --ready FILE [--first-id N]
//
// FILE is written once the server listens, so a fixture can tell its own peer from another
// program that took the same port first.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Server } from '@tus/server';
import { FileStore } from '@tus/file-store';

function parseArgs(argv) {
  const args = { firstId: 1000000 };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--port') args.port = Number(value);
    else if (name === '--dir') args.dir = value;
    else if (name === '--finished') args.finished = value;
    else if (name === '--token') args.token = value;
    else if (name === '--ready') args.ready = value;
    else if (name === '--first-id') args.firstId = Number(value);
    else throw new Error(`unknown argument ${name}`);
  }
  return args;
}

const args = parseArgs(process.argv);
fs.mkdirSync(args.dir, { recursive: true });
fs.mkdirSync(args.finished, { recursive: true });
let nextId = args.firstId;

const tus = new Server({
  path: '/files',
  relativeLocation: true,
  datastore: new FileStore({ directory: args.dir }),
  namingFunction: () => String(nextId++),
  onUploadFinish: async (req, upload) => {
    const record = { id: Number(upload.id), size: upload.size, metadata: upload.metadata };
    fs.writeFileSync(path.join(args.finished, `${upload.id}.json`), JSON.stringify(record));
    return { headers: { 'Putio-File-Id': upload.id } };
  },
});

const front = http.createServer((req, res) => {
  if (req.headers.authorization !== `Bearer ${args.token}`) {
    res.writeHead(401, { 'Content-Type': 'text/plain', 'Tus-Resumable': '1.0.0' });
    res.end('invalid token\n');
    return;
  }
  tus.handle(req, res);
});
front.on('error', (error) => {
  console.error(error);
  process.exit(1);
});
front.listen(args.port, '127.0.0.1', () => fs.writeFileSync(args.ready, String(process.pid)));
const stop = () => front.close(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
