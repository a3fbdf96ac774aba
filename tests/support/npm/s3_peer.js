'use strict';
// The S3 test peer: s3rver on a private loopback port, behind a front that checks every
// request's Signature Version 4 with the aws4 package and answers 403 SignatureDoesNotMatch
// (or InvalidAccessKeyId, AccessDenied for an unsigned request) the way the service does.
// Requests that pass go to s3rver unchanged but for the access key, which s3rver must know.
//
//   node s3_peer.js --port P --dir D --access-key AK --secret-key SK --ready FILE [--bucket NAME]...
//                   [--forward PORT] [--hold-first-part 1]
//
// With --forward, path-style requests outside the buckets go unchanged to 127.0.0.1:PORT, so
// that a service which names its bucket below its own address can be served beside it.
//
// With --hold-first-part, the first part of a multipart upload is passed on only once a second
// part has come while it is open (or after 10 seconds), so that parts sent side by side are
// seen side by side however fast the machine is; every part then logs "part N came with M
// open" (M counting it), for tests to read.
//
// FILE is written once the front listens, so a fixture can tell its own peer from another
// program that took the same port first.
//
// Virtual-host requests use the service host "s3.localhost": BUCKET.s3.localhost:P.
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const aws4 = require('aws4');
const S3rver = require('s3rver');

function parseArgs(argv) {
  const args = { buckets: [] };
  for (let i = 2; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--port') args.port = Number(value);
    else if (name === '--dir') args.dir = value;
    else if (name === '--access-key') args.accessKey = value;
    else if (name === '--secret-key') args.secretKey = value;
    else if (name === '--bucket') args.buckets.push(value);
    else if (name === '--ready') args.ready = value;
    else if (name === '--forward') args.forward = Number(value);
    else if (name === '--hold-first-part') args.holdFirstPart = value === '1';
    else throw new Error(`unknown argument ${name}`);
  }
  return args;
}

function s3Error(res, status, code, message) {
  const body =
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    `<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

// "AWS4-HMAC-SHA256 Credential=AK/DATE/REGION/SERVICE/aws4_request, SignedHeaders=a;b, Signature=.."
function parseAuthorization(value) {
  const match = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(value || '');
  if (!match) return null;
  return { accessKey: match[1], date: match[2], region: match[3], service: match[4], signedHeaders: match[5].split(';'), signature: match[6] };
}

// What the request's signature should be, from the headers it says it signed.
function expectedAuthorization(req, auth, secretKey) {
  const headers = {};
  const include = {};
  for (const name of auth.signedHeaders) {
    const value = req.headers[name];
    if (value === undefined) return null;
    headers[name] = Array.isArray(value) ? value.join(',') : value;
    include[name] = true;
  }
  const signed = aws4.sign(
    {
      method: req.method,
      host: req.headers.host,
      path: req.url,
      headers,
      service: auth.service,
      region: auth.region,
      extraHeadersToInclude: include,
    },
    { accessKeyId: auth.accessKey, secretAccessKey: secretKey },
  );
  return signed.headers.Authorization;
}

async function main() {
  const args = parseArgs(process.argv);
  const backend = new S3rver({
    port: 0,
    address: '127.0.0.1',
    silent: true,
    directory: args.dir,
    serviceEndpoint: 'localhost',
    configureBuckets: args.buckets.map((name) => ({ name })),
  });
  const { port: backendPort } = await backend.run();

  // The parts under way, and the first part while it waits for a second.
  let openParts = 0;
  let held = null;
  let pairSeen = false;
  const partNumber = (url) => {
    const match = /[?&]partNumber=(\d+)/.exec(url);
    return match ? Number(match[1]) : null;
  };
  const throughPartGate = (req, res, go) => {
    const number = args.holdFirstPart && req.method === 'PUT' ? partNumber(req.url) : null;
    if (number === null) return go();
    openParts += 1;
    res.on('close', () => { openParts -= 1; });
    console.log(`part ${number} came with ${openParts} open`);
    if (pairSeen) return go();
    if (held) {
      pairSeen = true;
      const first = held;
      held = null;
      clearTimeout(first.timer);
      first.go();
      return go();
    }
    held = { go, timer: setTimeout(() => { held = null; pairSeen = true; go(); }, 10000) };
  };

  const front = http.createServer((req, res) => {
    const bucket = decodeURIComponent(req.url.split('?')[0].split('/')[1] || '');
    const virtualHost = (req.headers.host || '').includes('.s3.localhost');
    if (args.forward && !virtualHost && !args.buckets.includes(bucket)) {
      const upstream = http.request(
        { host: '127.0.0.1', port: args.forward, method: req.method, path: req.url, headers: req.headers },
        (reply) => {
          res.writeHead(reply.statusCode, reply.headers);
          reply.pipe(res);
        },
      );
      upstream.on('error', () => res.destroy());
      return req.pipe(upstream);
    }
    const auth = parseAuthorization(req.headers.authorization);
    if (!auth) return s3Error(res, 403, 'AccessDenied', 'Access Denied');
    if (auth.accessKey !== args.accessKey) {
      return s3Error(res, 403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
    }
    for (const needed of ['host', 'x-amz-date', 'x-amz-content-sha256']) {
      if (!auth.signedHeaders.includes(needed)) {
        return s3Error(res, 400, 'AuthorizationHeaderMalformed', `The header ${needed} must be signed.`);
      }
    }
    if (req.headers['x-amz-date'].slice(0, 8) !== auth.date) {
      return s3Error(res, 400, 'AuthorizationHeaderMalformed', 'The credential date does not match x-amz-date.');
    }
    if (expectedAuthorization(req, auth, args.secretKey) !== req.headers.authorization) {
      return s3Error(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided. Check your key and signing method.');
    }
    const headers = { ...req.headers };
    headers.authorization = req.headers.authorization.replace(`Credential=${args.accessKey}/`, 'Credential=S3RVER/');
    const claimed = req.headers['x-amz-content-sha256'];
    const forward = (body) => {
      const upstream = http.request(
        { host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers },
        (reply) => {
          res.writeHead(reply.statusCode, reply.headers);
          reply.pipe(res);
        },
      );
      upstream.on('error', () => res.destroy());
      if (body === undefined) req.pipe(upstream);
      else upstream.end(body);
    };
    if (claimed === 'UNSIGNED-PAYLOAD') return throughPartGate(req, res, () => forward(undefined));
    // A signed payload is checked before it is passed on.
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      if (crypto.createHash('sha256').update(body).digest('hex') !== claimed) {
        return s3Error(res, 400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
      }
      // Tests read these lines to know that a body was signed and checked.
      if (body.length > 0) console.log(`signed payload checked: ${req.method} ${body.length} bytes`);
      throughPartGate(req, res, () => forward(body));
    });
  });
  front.on('error', (error) => {
    console.error(error);
    process.exit(1);
  });
  front.listen(args.port, '127.0.0.1', () => fs.writeFileSync(args.ready, String(process.pid)));
  const stop = () => front.close(() => backend.close().then(() => process.exit(0)));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
