// Blob storage through blossom-client-sdk, as a member's app uses it:
// upload, list, download, mirror from another (local) server and delete,
// against a tenant with media on. Mirroring from this machine needs
// ALLOW_PRIVATE_NETWORK=1, which the tenant's server gets here.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import {
  Actions,
  createDeleteAuth,
  createDownloadAuth,
  createListAuth,
  createMirrorAuth,
  createUploadAuth,
} from 'blossom-client-sdk';
import { startLocalTenant } from '../e2e/lib.mjs';

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const signer = async (draft) => finalizeEvent(draft, ownerSk);
const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

const PICTURE = new Blob(
  [Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'), crypto.randomBytes(4000)])],
  { type: 'image/png' },
);
const ELSEWHERE = Buffer.concat([Buffer.from('GIF89a'), crypto.randomBytes(2000)]);

let s;
let server; // the tenant's base URL, as the app knows it
let origin;
let originURL;

before(async () => {
  ({ s } = await startLocalTenant('media', owner, '\n[blossom]\nenabled = true\n', { ALLOW_PRIVATE_NETWORK: '1' }));
  server = `http://localhost:${s.port}`;
  origin = http.createServer((req, res) => {
    if (req.url !== '/elsewhere.gif') return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'image/gif', 'content-length': ELSEWHERE.length });
    res.end(ELSEWHERE);
  });
  await new Promise((r) => origin.listen(0, '127.0.0.1', r));
  originURL = `http://127.0.0.1:${origin.address().port}`;
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
  origin.close();
});

test('upload, list, download, mirror and delete with blossom-client-sdk', async () => {
  const bytes = Buffer.from(await PICTURE.arrayBuffer());
  const hash = sha(bytes);
  const up = await Actions.uploadBlob(server, PICTURE, {
    auth: true,
    onAuth: (_server, sha256) => createUploadAuth(signer, sha256),
  });
  assert.equal(up.sha256, hash);
  assert.equal(up.size, bytes.length);
  assert.equal(up.type, 'image/png');
  assert.equal(up.url, `https://localhost:${s.port}/${hash}.png`);

  const listed = await Actions.listBlobs(server, owner, { auth: true, onAuth: () => createListAuth(signer) });
  assert.deepEqual(listed.map((d) => d.sha256), [hash]);
  assert.deepEqual(listed[0], up);

  const got = await Actions.downloadBlob(server, hash, {
    auth: true,
    onAuth: (_server, sha256) => createDownloadAuth(signer, sha256),
  });
  assert.equal(got.status, 200);
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);
  assert.equal(got.headers.get('content-type'), 'image/png');

  const source = { url: `${originURL}/elsewhere.gif`, sha256: sha(ELSEWHERE), size: ELSEWHERE.length, type: 'image/gif', uploaded: 0 };
  const mirrored = await Actions.mirrorBlob(server, source, {
    auth: true,
    onAuth: (_server, sha256) => createMirrorAuth(signer, sha256),
  });
  assert.equal(mirrored.sha256, source.sha256);
  assert.equal(mirrored.url, `https://localhost:${s.port}/${source.sha256}.gif`);
  const again = await Actions.downloadBlob(server, source.sha256, {
    auth: true,
    onAuth: (_server, sha256) => createDownloadAuth(signer, sha256),
  });
  assert.deepEqual(Buffer.from(await again.arrayBuffer()), ELSEWHERE);

  for (const h of [hash, source.sha256]) {
    const ok = await Actions.deleteBlob(server, h, { auth: true, onAuth: (_server, sha256) => createDeleteAuth(signer, sha256) });
    assert.equal(ok, true);
  }
  const after = await Actions.listBlobs(server, owner, { auth: true, onAuth: () => createListAuth(signer) });
  assert.deepEqual(after, []);
  const gone = await Actions.downloadBlob(server, hash, {
    auth: true,
    onAuth: (_server, sha256) => createDownloadAuth(signer, sha256),
  }).catch((e) => e);
  assert.ok(gone instanceof Error, 'a deleted blob is not served');
});
