// Blob storage through the real server: two tenants with media on, sharing
// one media folder. Uploads, downloads, probes, listings and deletions with
// Blossom authorization events, the size limit, membership, the shared
// files and hostile blob paths.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, Server, sha, tenantToml } from './lib.mjs';

const A = 'media-a.test';
const B = 'media-b.test';
const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const friendSk = generateSecretKey();
const friend = getPublicKey(friendSk);
const strangerSk = generateSecretKey();
const MAX = 10485760;

// The first bytes of a PNG file: enough for magic-number detection.
const PNG = Buffer.concat([
  Buffer.from('89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489', 'hex'),
  crypto.randomBytes(64),
]);

const extra = `\n[roles.friend]\npubkeys = ["${friend}"]\n\n[blossom]\nenabled = true\n`;
let s;

before(async () => {
  s = new Server();
  s.writeTenant('a.toml', tenantToml({ host: A, schema: 'media_a', secret: hex(generateSecretKey()), owner, extra }));
  s.writeTenant('b.toml', tenantToml({ host: B, schema: 'media_b', secret: hex(generateSecretKey()), owner, extra }));
  await s.start();
  await s.waitForLog(/Loaded a\.toml$/);
  await s.waitForLog(/Loaded b\.toml$/);
});

after(async () => {
  await s?.stop();
  s?.cleanup();
});

// "Nostr " and the Base64 of a signed kind 24242 event.
function auth(sk, verb, { x = [], server, expiration = now() + 60, scheme = 'Nostr ' } = {}) {
  const tags = [['t', verb], ...x.map((h) => ['x', h]), ['expiration', String(expiration)]];
  if (server) tags.push(['server', server]);
  const ev = finalizeEvent({ kind: 24242, created_at: now(), tags, content: verb }, sk);
  return scheme + Buffer.from(JSON.stringify(ev)).toString('base64');
}

function request(host, method, p, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port: s.port, method, path: p, headers: { ...headers, host }, setHost: false, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const upload = (host, body, { sk = ownerSk, type, headers = {} } = {}) =>
  request(host, 'PUT', '/upload', {
    headers: { authorization: auth(sk, 'upload'), 'content-length': String(body.length), ...(type ? { 'content-type': type } : {}), ...headers },
    body,
  });
const get = (host, p, { sk = ownerSk, headers = {} } = {}) =>
  request(host, 'GET', p, { headers: { authorization: auth(sk, 'get', { x: [p.slice(1, 65)] }), ...headers } });
const probe = (host, hash, sk = ownerSk) =>
  request(host, 'HEAD', `/${hash}`, { headers: { authorization: auth(sk, 'get', { x: [hash] }) } });
const del = (host, hash, sk = ownerSk) =>
  request(host, 'DELETE', `/${hash}`, { headers: { authorization: auth(sk, 'delete', { x: [hash] }) } });
const mediaFiles = () => fs.readdirSync(s.media).sort();

test('an upload answers its descriptor and the blob reads back with its type, ranges and caching', async () => {
  const hash = sha(PNG);
  const before = now();
  const r = await upload(A, PNG, { type: 'application/octet-stream' });
  assert.equal(r.status, 200, r.headers['x-reason']);
  assert.equal(r.headers['content-type'], 'application/json');
  const text = r.body.toString();
  assert.ok(text.endsWith('}\n'), JSON.stringify(text));
  const d = JSON.parse(text);
  assert.ok(d.uploaded >= before && d.uploaded <= now(), String(d.uploaded));
  // Keys in order, url from the tenant's host and the detected extension.
  assert.equal(
    text,
    `{"url":"https://${A}/${hash}.png","sha256":"${hash}","size":${PNG.length},"type":"image/png","uploaded":${d.uploaded}}\n`,
  );
  assert.ok(mediaFiles().includes(hash));
  assert.deepEqual(
    mediaFiles().filter((f) => f.startsWith('.')),
    [],
  );

  // The bare path and the path with an extension both read the blob.
  for (const p of [`/${hash}`, `/${hash}.png`, `/${hash}.jpg`]) {
    const g = await get(A, p);
    assert.equal(g.status, 200, p);
    assert.deepEqual(g.body, PNG);
    assert.equal(g.headers['content-type'], 'image/png');
    assert.equal(g.headers.etag, hash);
    assert.equal(g.headers['cache-control'], 'public, max-age=604800, immutable');
    assert.equal(g.headers['x-content-type-options'], 'nosniff');
    assert.equal(g.headers['content-security-policy'], 'sandbox');
    assert.equal(g.headers['accept-ranges'], 'bytes');
    assert.ok(g.headers['last-modified']);
  }
  const part = await get(A, `/${hash}`, { headers: { range: 'bytes=2-5' } });
  assert.equal(part.status, 206);
  assert.deepEqual(part.body, PNG.subarray(2, 6));
  assert.equal(part.headers['content-range'], `bytes 2-5/${PNG.length}`);
  const same = await get(A, `/${hash}`, { headers: { 'if-none-match': `"${hash}"` } });
  assert.equal(same.status, 304);

  // The probe answers a member with the blob's size and type.
  const has = await probe(A, hash);
  assert.equal(has.status, 200);
  assert.equal(has.headers['content-length'], String(PNG.length));
  assert.equal(has.headers['content-type'], 'image/png');
  assert.equal(has.headers['x-content-type-options'], 'nosniff');
  const none = await probe(A, '0'.repeat(64));
  assert.equal(none.status, 404);
  assert.equal(none.headers['x-reason'], 'file not found');
});

test('10485760 bytes are taken and one more is refused before membership is asked', async () => {
  const big = crypto.randomBytes(MAX);
  const ok = await upload(A, big, { sk: friendSk });
  assert.equal(ok.status, 200, ok.headers['x-reason']);
  const d = JSON.parse(ok.body.toString());
  assert.equal(d.size, MAX);
  assert.equal(d.sha256, sha(big));
  assert.equal(d.type, 'application/octet-stream');
  assert.equal(fs.statSync(path.join(s.media, d.sha256)).size, MAX);

  const over = Buffer.concat([big, Buffer.from('x')]);
  for (const sk of [ownerSk, strangerSk]) {
    const r = await upload(A, over, { sk });
    assert.equal(r.status, 413);
    assert.equal(r.headers['x-reason'], 'file too large');
    assert.equal(r.body.length, 0);
  }
  assert.ok(!mediaFiles().includes(sha(over)));
});

test('refusals: membership, authorization and the pre-check', async () => {
  const body = Buffer.from('some text of a stranger');
  const hash = sha(body);
  const cases = [
    ['non-member upload', () => upload(A, body, { sk: strangerSk }), 403, 'unauthorized'],
    // No token at all: 401, on which clients sign and ask again; a token
    // that is not good enough: 403.
    ['get without authorization', () => request(A, 'GET', `/${hash}`), 401, 'unauthorized'],
    ['probe without authorization', () => request(A, 'HEAD', `/${hash}`), 401, 'unauthorized'],
    ['list without authorization', () => request(A, 'GET', `/list/${owner}`), 401, 'unauthorized'],
    [
      'get with another scheme',
      () => request(A, 'GET', `/${hash}`, { headers: { authorization: 'Bearer abcdef' } }),
      401,
      'unauthorized',
    ],
    ['non-member get', () => get(A, `/${hash}`, { sk: strangerSk }), 403, 'unauthorized'],
    ['non-member probe', () => probe(A, hash, strangerSk), 403, 'unauthorized'],
    [
      'non-member list',
      () => request(A, 'GET', `/list/${owner}`, { headers: { authorization: auth(strangerSk, 'list') } }),
      403,
      'unauthorized',
    ],
    [
      'probe with a list authorization',
      () => request(A, 'HEAD', `/${hash}`, { headers: { authorization: auth(ownerSk, 'list') } }),
      403,
      'invalid "Authorization" event "t" tag',
    ],
    [
      'lower-case scheme counts as none',
      () => request(A, 'PUT', '/upload', { headers: { authorization: auth(ownerSk, 'upload', { scheme: 'nostr ' }), 'content-length': '3' }, body: 'abc' }),
      401,
      'missing "Authorization" header',
    ],
    [
      'expired upload authorization',
      () => request(A, 'PUT', '/upload', { headers: { authorization: auth(ownerSk, 'upload', { expiration: now() - 1 }), 'content-length': '3' }, body: 'abc' }),
      404,
      'invalid "Authorization": event expired',
    ],
    [
      'wrong verb',
      () => request(A, 'PUT', '/upload', { headers: { authorization: auth(ownerSk, 'get'), 'content-length': '3' }, body: 'abc' }),
      403,
      'invalid "Authorization" event "t" tag',
    ],
    [
      'broken token',
      () => request(A, 'GET', `/${hash}`, { headers: { authorization: 'Nostr !!!!' } }),
      400,
      'invalid base64 token',
    ],
    [
      'get for another hash and no server tag',
      () => request(A, 'GET', `/${hash}`, { headers: { authorization: auth(ownerSk, 'get', { x: ['ab'.repeat(32)] }) } }),
      403,
      'invalid "Authorization" event "x" or "server" tag',
    ],
    ['delete without authorization', () => request(A, 'DELETE', `/${hash}`), 401, 'missing "Authorization" header'],
    [
      'delete of another hash',
      () => request(A, 'DELETE', `/${hash}`, { headers: { authorization: auth(ownerSk, 'delete', { x: ['ab'.repeat(32)] }) } }),
      403,
      'invalid "Authorization" event "x" or "server" tag',
    ],
    ['non-member delete', () => del(A, hash, strangerSk), 403, 'unauthorized'],
    [
      'list with an upload authorization',
      () => request(A, 'GET', `/list/${owner}`, { headers: { authorization: auth(ownerSk, 'upload') } }),
      403,
      'invalid "Authorization" event "t" tag',
    ],
    ['pre-check without authorization', () => request(A, 'HEAD', '/upload', { headers: { 'x-content-length': '10' } }), 401, 'missing "Authorization" header'],
    [
      'pre-check of a size too large',
      () => request(A, 'HEAD', '/upload', { headers: { authorization: auth(strangerSk, 'upload'), 'x-content-length': String(MAX + 1) } }),
      413,
      'file too large',
    ],
    [
      'pre-check of a non-member',
      () => request(A, 'HEAD', '/upload', { headers: { authorization: auth(strangerSk, 'upload'), 'x-content-length': '10' } }),
      403,
      'unauthorized',
    ],
  ];
  for (const [name, run, status, reason] of cases) {
    const r = await run();
    assert.equal(r.status, status, name);
    assert.equal(r.headers['x-reason'], reason, name);
    assert.equal(r.body.length, 0, name);
  }
  const ok = await request(A, 'HEAD', '/upload', { headers: { authorization: auth(ownerSk, 'upload'), 'x-content-length': String(MAX) } });
  assert.equal(ok.status, 200);
  // A get authorized by the server tag alone.
  const up = await upload(A, body);
  assert.equal(up.status, 200);
  const byServer = await request(A, 'GET', `/${hash}`, { headers: { authorization: auth(ownerSk, 'get', { server: `https://${A}` }) } });
  assert.equal(byServer.status, 200);
  assert.equal(byServer.body.toString(), body.toString());
});

test('an upload token that names blobs stores only those blobs', async () => {
  const body = crypto.randomBytes(700);
  const hash = sha(body);
  const other = sha(Buffer.from('a blob of some other server'));
  const MISMATCH = 'blob hash does not match any "x" tag in authorization event';
  const put = (token) =>
    request(A, 'PUT', '/upload', { headers: { authorization: token, 'content-length': String(body.length) }, body });
  const check = (token, headers = {}) =>
    request(A, 'HEAD', '/upload', { headers: { authorization: token, 'x-content-length': String(body.length), ...headers } });
  const listed = async () => {
    const r = await request(A, 'GET', `/list/${friend}`, { headers: { authorization: auth(friendSk, 'list') } });
    return JSON.parse(r.body.toString()).map((d) => d.sha256);
  };

  for (const token of [auth(friendSk, 'upload', { x: [other] }), auth(friendSk, 'media', { x: [other] })]) {
    const refused = await put(token);
    assert.equal(refused.status, 403);
    assert.equal(refused.headers['x-reason'], MISMATCH);
    assert.equal(refused.body.length, 0);
    const asked = await check(token, { 'x-sha-256': hash });
    assert.equal(asked.status, 403);
    assert.equal(asked.headers['x-reason'], MISMATCH);
  }
  // Nothing of the refused bytes is kept: no file, no record.
  assert.ok(!mediaFiles().includes(hash));
  assert.ok(!(await listed()).includes(hash));
  // A pre-check that declares no hash cannot be held to the token.
  assert.equal((await check(auth(friendSk, 'upload', { x: [other] }))).status, 200);

  const named = auth(friendSk, 'upload', { x: [other, hash] });
  assert.equal((await check(named, { 'x-sha-256': hash })).status, 200);
  const ok = await put(named);
  assert.equal(ok.status, 200, ok.headers['x-reason']);
  assert.equal(JSON.parse(ok.body.toString()).sha256, hash);
  assert.ok(mediaFiles().includes(hash));
  assert.ok((await listed()).includes(hash));
});

test('a BUD-05 media token uploads through /media and /upload, stored as uploaded', async () => {
  const body = Buffer.concat([Buffer.from('GIF89a'), crypto.randomBytes(300)]);
  const hash = sha(body);
  const token = auth(ownerSk, 'media', { x: [hash] });
  // /media answers with its redirect, whatever the method.
  for (const method of ['PUT', 'HEAD']) {
    const moved = await request(A, method, '/media', { headers: { authorization: token } });
    assert.equal(moved.status, 307, method);
    assert.equal(moved.headers.location, '/upload', method);
  }
  const asked = await request(A, 'HEAD', '/upload', {
    headers: { authorization: token, 'x-sha-256': hash, 'x-content-length': String(body.length), 'x-content-type': 'image/gif' },
  });
  assert.equal(asked.status, 200, asked.headers['x-reason']);
  const r = await request(A, 'PUT', '/upload', { headers: { authorization: token, 'content-length': String(body.length) }, body });
  assert.equal(r.status, 200, r.headers['x-reason']);
  const d = JSON.parse(r.body.toString());
  assert.equal(r.body.toString(), `{"url":"https://${A}/${hash}.gif","sha256":"${hash}","size":${body.length},"type":"image/gif","uploaded":${d.uploaded}}\n`);
  assert.deepEqual((await get(A, `/${hash}`)).body, body);
  // Membership is asked as for any upload.
  const stranger = await request(A, 'PUT', '/upload', {
    headers: { authorization: auth(strangerSk, 'media'), 'content-length': String(body.length) },
    body,
  });
  assert.equal(stranger.status, 403);
  assert.equal(stranger.headers['x-reason'], 'unauthorized');
});

test('one file serves two tenants; it goes when the last tenant lets it go', async () => {
  const body = crypto.randomBytes(5000);
  const hash = sha(body);
  for (const host of [A, B]) assert.equal((await upload(host, body)).status, 200);
  assert.equal(mediaFiles().filter((f) => f === hash).length, 1);

  const first = await del(A, hash);
  assert.equal(first.status, 200);
  assert.ok(mediaFiles().includes(hash), 'B still lists the blob');
  // A serves only what its own index lists, though the file is there.
  const unlisted = await get(A, `/${hash}`);
  assert.equal(unlisted.status, 404);
  assert.equal(unlisted.headers['x-reason'], 'file not found');
  assert.equal((await probe(A, hash)).status, 404);
  assert.equal((await get(B, `/${hash}`)).status, 200);

  // Two owners in one tenant: the file stays while either lists it.
  assert.equal((await upload(B, body, { sk: friendSk })).status, 200);
  assert.equal((await del(B, hash)).status, 200);
  assert.ok(mediaFiles().includes(hash));
  assert.equal((await del(B, hash, friendSk)).status, 200);
  assert.ok(!mediaFiles().includes(hash));
  const gone = await get(B, `/${hash}`);
  assert.equal(gone.status, 404);
  assert.equal(gone.headers['x-reason'], 'file not found');
});

test('listings have their exact layout; concurrent uploads of one blob make one record', async () => {
  const sk = generateSecretKey();
  const pk = getPublicKey(sk);
  // A member of its own for a clean listing.
  const listFor = (key) => request(B, 'GET', `/list/${key}`, { headers: { authorization: auth(ownerSk, 'list') } });
  const empty = await listFor(pk);
  assert.equal(empty.status, 200);
  assert.equal(empty.body.toString(), '[]');

  const body = crypto.randomBytes(3000);
  const rs = await Promise.all(Array.from({ length: 8 }, () => upload(B, body, { sk: friendSk })));
  for (const r of rs) assert.equal(r.status, 200, r.headers['x-reason']);
  const second = Buffer.from('GIF89a' + 'x'.repeat(40));
  assert.equal((await upload(B, second, { sk: friendSk })).status, 200);
  const listed = await listFor(friend);
  const text = listed.body.toString();
  const items = JSON.parse(text);
  assert.equal(items.filter((d) => d.sha256 === sha(body)).length, 1, text);
  const lines = items.map((d) => JSON.stringify(d) + '\n');
  assert.equal(text, '[' + lines.join(',') + ']');
  const gif = items.find((d) => d.sha256 === sha(second));
  assert.equal(gif.url, `https://${B}/${sha(second)}.gif`);
  assert.equal(gif.type, 'image/gif');
});

test('hostile blob paths never reach the media folder', async () => {
  const h = 'a'.repeat(64);
  const cases = [
    // Routed as a blob path, but not 64 lowercase hex characters.
    [`/${'A'.repeat(64)}`, 400],
    [`/${'g'.repeat(64)}`, 400],
    [`/${'a'.repeat(63)}%00`, 400],
    [`/${'a'.repeat(63)}%20.png`, 400],
    // Not blob paths at all: the relay's own routes answer.
    [`/${'a'.repeat(62)}%2e%2e`, 404],
    [`/${'a'.repeat(63)}%2F`, 404],
    [`/${h}%2f..%2fdb`, 404],
    [`/${h}/../x`, 404],
    [`/${'a'.repeat(63)}`, 404],
    [`/${'a'.repeat(65)}`, 404],
  ];
  for (const [p, status] of cases) {
    for (const method of ['GET', 'HEAD', 'DELETE']) {
      const headers = { authorization: auth(ownerSk, method === 'DELETE' ? 'delete' : 'get', { server: `https://${A}` }) };
      const r = await request(A, method, p, { headers });
      if (status === 400) {
        assert.equal(r.status, 400, `${method} ${p}`);
        assert.equal(r.headers['x-reason'], 'invalid /<sha256>[.ext] path', `${method} ${p}`);
      } else {
        assert.equal(r.headers['x-reason'], undefined, `${method} ${p}`);
        assert.equal(r.status, status, `${method} ${p}`);
        assert.equal(r.body.toString(), method === 'HEAD' ? '' : '404 page not found\n', `${method} ${p}`);
      }
    }
  }
});

test('routes: /media redirects, other methods fall through to the relay', async () => {
  const media = await request(A, 'POST', '/media');
  assert.equal(media.status, 307);
  assert.equal(media.headers.location, '/upload');
  for (const [method, p] of [
    ['GET', '/upload'],
    ['PUT', `/${'a'.repeat(64)}`],
    ['POST', '/mirror'],
  ]) {
    const r = await request(A, method, p);
    assert.equal(r.status, 404, `${method} ${p}`);
    assert.equal(r.body.toString(), '404 page not found\n');
    assert.equal(r.headers['x-reason'], undefined);
  }
  // A tenant without media has none of the routes.
});
