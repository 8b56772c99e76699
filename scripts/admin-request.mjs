#!/usr/bin/env node
// Sends one request to the administrative API, signed with NIP-98.
//
//   scripts/admin-request.mjs METHOD URL [BODY]
//
// The operator's secret key (64 hex, as `build/keygen` prints it) is read
// from the ADMIN_SECRET variable, or else from standard input (the key
// tool's output can be piped in as it is), so that it stays out of the
// process list. BODY is the JSON text to send; "@file"
// reads it from a file. Prints the status and the answer's body. The URL
// is the one the server sees: behind a TLS proxy use https://, and the
// request goes to the host and port of the URL unless ADMIN_CONNECT names
// another "host:port".
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import crypto from 'node:crypto';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The signing comes from the test clients' nostr-tools, which `make build`
// does not install.
const nostrTools = path.join(here, '../tests/node_modules/nostr-tools/lib/esm/pure.js');
if (!fs.existsSync(nostrTools)) {
  process.stderr.write(
    'admin-request.mjs signs with nostr-tools from tests/node_modules, which is not installed:\n' +
      'run `npm ci` in the tests folder (or `make test`) first\n',
  );
  process.exit(2);
}
const { finalizeEvent } = await import(pathToFileURL(nostrTools));

const [method, url, bodyArg] = process.argv.slice(2);
if (!method || !url) {
  process.stderr.write('usage: admin-request.mjs METHOD URL [BODY|@file]\n');
  process.exit(2);
}
let secret = process.env.ADMIN_SECRET;
if (!secret) secret = fs.readFileSync(0, 'utf8');
// Either the bare key or the key tool's "secret: <hex>" line.
const found = /^(?:secret: )?([0-9a-f]{64})$/m.exec(secret.trim());
if (found) secret = found[1];
if (!found) {
  process.stderr.write('the secret key must be 64 lowercase hex digits\n');
  process.exit(2);
}
const body = bodyArg === undefined ? '' : bodyArg.startsWith('@') ? fs.readFileSync(bodyArg.slice(1), 'utf8') : bodyArg;

const target = new URL(url);
const tags = [['u', `${target.protocol}//${target.host}${target.pathname}`], ['method', method.toUpperCase()]];
if (body) tags.push(['payload', crypto.createHash('sha256').update(body).digest('hex')]);
const event = finalizeEvent({ kind: 27235, created_at: Math.floor(Date.now() / 1000), tags, content: '' }, Buffer.from(secret, 'hex'));

const [host, port] = (process.env.ADMIN_CONNECT || target.host).split(/:(?=\d+$)/);
const client = target.protocol === 'https:' ? https : http;
const req = client.request(
  {
    host,
    port: port || (target.protocol === 'https:' ? 443 : 80),
    method: method.toUpperCase(),
    path: target.pathname + target.search,
    headers: { host: target.host, authorization: `Nostr ${Buffer.from(JSON.stringify(event)).toString('base64')}`, 'content-type': 'application/json' },
    setHost: false,
  },
  (res) => {
    const chunks = [];
    res.on('data', (c) => chunks.push(c));
    res.on('end', () => {
      process.stdout.write(`${res.statusCode} ${Buffer.concat(chunks).toString('utf8')}`);
      process.exit(res.statusCode < 300 ? 0 : 1);
    });
  },
);
req.on('error', (e) => {
  process.stderr.write(`${e.message}\n`);
  process.exit(1);
});
req.end(body);
