// Blob storage through blossom-client-sdk, as a member's app uses it:
// upload, list, download, mirror from another (local) server and delete,
// against a tenant with media on; the SDK's sign-when-asked flow, BUD-05
// media uploads and tokens made for other blobs. Mirroring from this machine needs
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
import { sha, startLocalTenant } from '../e2e/lib.mjs';

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const signer = async (draft) => finalizeEvent(draft, ownerSk);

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
  // A deleted blob is not served: the SDK's HTTP error.
  assert.equal(gone.status, 404, String(gone));
  assert.equal(gone.message, 'file not found');
});

// The SDK sends a request without a token first and signs one only when the
// server answers 401: an app needs no special code for a closed server.
test('the SDK signs when asked: upload, list and download with no token up front', async () => {
  const bytes = crypto.randomBytes(3000);
  const hash = sha(bytes);
  const asked = [];
  const onAuth = (what, make) => (...args) => {
    asked.push(what);
    return make(...args);
  };
  const up = await Actions.uploadBlob(server, new Blob([bytes]), {
    onAuth: onAuth('upload', (_server, sha256) => createUploadAuth(signer, sha256)),
  });
  assert.equal(up.sha256, hash);
  const listed = await Actions.listBlobs(server, owner, { onAuth: onAuth('list', () => createListAuth(signer)) });
  assert.ok(listed.some((d) => d.sha256 === hash));
  const got = await Actions.downloadBlob(server, hash, {
    onAuth: onAuth('get', (_server, sha256) => createDownloadAuth(signer, sha256)),
  });
  assert.equal(got.status, 200);
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);
  assert.deepEqual(asked, ['upload', 'list', 'get']);

  // A stranger is asked to sign too, and then refused.
  const strangerSk = generateSecretKey();
  const stranger = async (draft) => finalizeEvent(draft, strangerSk);
  const refused = await Actions.listBlobs(server, owner, { onAuth: () => createListAuth(stranger) }).catch((e) => e);
  // The SDK's HTTP error: the status and the server's X-Reason.
  assert.equal(refused.status, 403, String(refused));
  assert.equal(refused.message, 'unauthorized');
  await Actions.deleteBlob(server, hash, { auth: true, onAuth: (_server, sha256) => createDeleteAuth(signer, sha256) });
});

test('uploadMedia: a media token through /media stores the blob as it is', async () => {
  const bytes = Buffer.concat([Buffer.from('GIF89a'), crypto.randomBytes(5000)]);
  const hash = sha(bytes);
  const kinds = [];
  const d = await Actions.uploadMedia(server, new Blob([bytes], { type: 'image/gif' }), {
    onAuth: (_server, sha256, type) => {
      kinds.push(type);
      return createUploadAuth(signer, sha256, { type });
    },
  });
  assert.deepEqual(kinds, ['media']);
  assert.equal(d.sha256, hash);
  assert.equal(d.size, bytes.length);
  assert.equal(d.type, 'image/gif');
  assert.equal(d.url, `https://localhost:${s.port}/${hash}.gif`);
  const got = await Actions.downloadBlob(server, hash, { onAuth: (_server, sha256) => createDownloadAuth(signer, sha256) });
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);

  // With the token given up front, as an app that signs first does.
  const more = Buffer.concat([Buffer.from('GIF89a'), crypto.randomBytes(700)]);
  const d2 = await Actions.uploadMedia(server, new Blob([more], { type: 'image/gif' }), {
    auth: await createUploadAuth(signer, sha(more), { type: 'media' }),
  });
  assert.equal(d2.sha256, sha(more));

  // A photo's size: the SDK sends the body to /media as well as to /upload.
  const photo = Buffer.concat([Buffer.from('GIF89a'), crypto.randomBytes(3 * 1024 * 1024)]);
  const d3 = await Actions.uploadMedia(server, new Blob([photo], { type: 'image/gif' }), {
    onAuth: (_server, sha256, type) => createUploadAuth(signer, sha256, { type }),
  });
  assert.equal(d3.sha256, sha(photo));
  assert.equal(d3.size, photo.length);

  // Past the tenant's bound, /media refuses as /upload would.
  const huge = Buffer.alloc(10 * 1024 * 1024 + 1);
  const refused = await Actions.uploadMedia(server, new Blob([huge]), {
    auth: await createUploadAuth(signer, sha(huge), { type: 'media' }),
  }).catch((e) => e);
  assert.equal(refused.status, 413, String(refused));
  assert.equal(refused.message, 'file too large');
});

test('a token made for another blob uploads nothing', async () => {
  const bytes = crypto.randomBytes(900);
  const token = await createUploadAuth(signer, sha(Buffer.from('some other blob')));
  const refused = await Actions.uploadBlob(server, new Blob([bytes]), { auth: token }).catch((e) => e);
  // The SDK's HTTP error: the status and the server's X-Reason.
  assert.equal(refused.status, 403, String(refused));
  assert.equal(refused.message, 'blob hash does not match any "x" tag in authorization event');
  const listed = await Actions.listBlobs(server, owner, { onAuth: () => createListAuth(signer) });
  assert.ok(!listed.some((d) => d.sha256 === sha(bytes)));
});
