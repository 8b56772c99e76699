// Mirror requests through the real server, fetching from a local HTTP
// server: allowed only under ALLOW_PRIVATE_NETWORK=1 (the outbound guard
// refuses loopback otherwise), bounded to 10485760 bytes, and only for
// members.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, Server, sha, tenantToml } from './lib.mjs';

const HOST = 'mirror.test';
const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const strangerSk = generateSecretKey();
const MAX = 10485760;

const PNG = Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d494844520000000100000001', 'hex'), crypto.randomBytes(100)]);
const EXACT = crypto.randomBytes(MAX);
const OVER = crypto.randomBytes(MAX + 1);
const TEXT = Buffer.from('plain words');

let origin;
let originURL;
const seen = [];
let open; // allows loopback
let guarded; // the default guard

before(async () => {
  origin = http.createServer((req, res) => {
    seen.push(req.url);
    const routes = {
      '/pic.png': [200, { 'content-type': 'image/png' }, PNG],
      '/untyped': [200, {}, PNG],
      '/words.txt': [200, {}, TEXT],
      '/exact': [200, { 'content-type': 'application/octet-stream' }, EXACT],
      '/over': [200, { 'content-type': 'application/octet-stream' }, OVER],
      '/moved': [302, { location: '/pic.png' }, Buffer.alloc(0)],
    };
    const [status, headers, body] = routes[req.url] || [404, {}, Buffer.from('no')];
    res.writeHead(status, { ...headers, 'content-length': body.length });
    res.end(body);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  originURL = `http://127.0.0.1:${origin.address().port}`;

  const toml = tenantToml({ host: HOST, schema: 'mirror', secret: hex(generateSecretKey()), owner, extra: '\n[blossom]\nenabled = true\n' });
  open = new Server({ env: { ALLOW_PRIVATE_NETWORK: '1' } });
  guarded = new Server();
  for (const s of [open, guarded]) {
    s.writeTenant('m.toml', toml);
    await s.start();
    await s.waitForLog(/Loaded m\.toml$/);
  }
});

after(async () => {
  for (const s of [open, guarded]) {
    await s?.stop();
    s?.cleanup();
  }
  origin?.close();
});

function auth(sk, x) {
  const tags = [['t', 'upload'], ...x.map((h) => ['x', h]), ['expiration', String(now() + 60)]];
  const ev = finalizeEvent({ kind: 24242, created_at: now(), tags, content: 'mirror' }, sk);
  return 'Nostr ' + Buffer.from(JSON.stringify(ev)).toString('base64');
}

function mirror(s, url, { sk = ownerSk, x = [], body } = {}) {
  const payload = body ?? JSON.stringify({ url });
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: s.port,
        method: 'PUT',
        path: '/mirror',
        headers: { host: HOST, authorization: auth(sk, x), 'content-length': Buffer.byteLength(payload) },
        agent: false,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      },
    );
    req.on('error', reject);
    req.end(payload);
  });
}

test('a mirrored blob gets its type from the response, the bytes or the URL', async () => {
  const cases = [
    ['/pic.png', PNG, '.png', 'image/png'],
    ['/moved', PNG, '.png', 'image/png'],
    ['/untyped', PNG, '.png', ''],
    ['/words.txt', TEXT, '.txt', ''],
  ];
  for (const [p, bytes, ext, type] of cases) {
    const r = await mirror(open, originURL + p, { x: [sha(bytes)] });
    assert.equal(r.status, 200, `${p}: ${r.headers['x-reason']}`);
    assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', p);
    const d = JSON.parse(r.body);
    assert.equal(r.body, JSON.stringify({ url: `https://${HOST}/${sha(bytes)}${ext}`, sha256: sha(bytes), size: bytes.length, type, uploaded: d.uploaded }) + '\n', p);
    assert.deepEqual(fs.readFileSync(`${open.media}/${sha(bytes)}`), bytes, p);
  }
});

test('mirror refusals', async () => {
  const cases = [
    ['hash not authorized', () => mirror(open, originURL + '/pic.png', { x: ['ab'.repeat(32)] }), 403, 'blob hash does not match any "x" tag in authorization event'],
    ['one byte over the limit', () => mirror(open, originURL + '/over', { x: [sha(OVER)] }), 413, 'file too large'],
    ['not JSON', () => mirror(open, '', { body: 'url=x' }), 400, /^invalid request body: /],
    ['loopback under the guard', () => mirror(guarded, originURL + '/pic.png', { x: [sha(PNG)] }), 503, /^failed to download from url: .*127\.0\.0\.1/],
    ['not http', () => mirror(open, 'file:///etc/passwd', { x: [] }), 503, /^failed to download from url: /],
  ];
  for (const [name, run, status, reason] of cases) {
    const r = await run();
    assert.equal(r.status, status, `${name}: ${r.headers['x-reason']}`);
    if (reason instanceof RegExp) assert.match(r.headers['x-reason'], reason, name);
    else assert.equal(r.headers['x-reason'], reason, name);
  }
  assert.ok(!fs.existsSync(`${open.media}/${sha(OVER)}`));
  assert.deepEqual(fs.readdirSync(open.media).filter((f) => f.startsWith('.')), []);

  // A non-member's request fetches nothing.
  const before = seen.length;
  const r = await mirror(open, originURL + '/pic.png', { sk: strangerSk, x: [sha(PNG)] });
  assert.equal(r.status, 403);
  assert.equal(r.headers['x-reason'], 'unauthorized');
  assert.equal(seen.length, before);
});

test('a mirror of exactly 10485760 bytes is stored', async () => {
  const r = await mirror(open, originURL + '/exact', { x: [sha(EXACT)] });
  assert.equal(r.status, 200, r.headers['x-reason']);
  assert.equal(JSON.parse(r.body).size, MAX);
  assert.equal(fs.statSync(`${open.media}/${sha(EXACT)}`).size, MAX);
});
