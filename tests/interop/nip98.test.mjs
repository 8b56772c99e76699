// NIP-98 tokens made by nostr-tools' helper, as an app or an operator's
// tool would make them: a tenant administrator calls the management RPC,
// and an operator creates a tenant through the administrative API.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { getToken } from 'nostr-tools/nip98';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { freePort, hex, Server, sleep } from '../e2e/lib.mjs';

const signer = (sk) => async (template) => finalizeEvent(template, sk);

const ownerSk = generateSecretKey();
const operatorSk = generateSecretKey();
let s;
let host;
before(async () => {
  const port = await freePort();
  host = `localhost:${port}`;
  s = new Server({ port, env: { API_HOST: `admin.localhost:${port}`, API_WHITELIST: getPublicKey(operatorSk) } });
  s.writeTenant('app.toml', `host = "${host}"\nschema = "app"\nsecret = "${hex(generateSecretKey())}"\n\n[info]\npubkey = "${getPublicKey(ownerSk)}"\n\n[management]\nenabled = true\n`);
  await s.start();
  await s.waitForLog(/: Loaded app\.toml$/);
});
after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

async function manage(payload, url = `http://${host}/`) {
  const authorization = await getToken(url, 'post', signer(ownerSk), true, payload);
  const res = await s.request(host, {
    method: 'POST',
    headers: { 'content-type': 'application/nostr+json+rpc', authorization },
    body: JSON.stringify(payload),
  });
  assert.equal(res.status, 200);
  return JSON.parse(res.body);
}

test('the management RPC takes the helper\'s tokens', async () => {
  const { result } = await manage({ method: 'supportedmethods', params: [] });
  assert.ok(result.includes('allowpubkey') && result.includes('banpubkey'), JSON.stringify(result));
  const key = getPublicKey(generateSecretKey());
  assert.deepEqual(await manage({ method: 'allowpubkey', params: [key] }, `ws://${host}`), { result: true });
  assert.deepEqual(await manage({ method: 'banpubkey', params: [key, 'spam'] }), { result: true });
  assert.deepEqual(await manage({ method: 'listbannedpubkeys', params: [] }), { result: [{ pubkey: key, reason: 'spam' }] });
});

test('the administrative API takes the helper\'s tokens', async () => {
  const apiHost = `admin.localhost:${s.port}`;
  const payload = { host: 'made.localhost', schema: 'made', secret: hex(generateSecretKey()), info: { name: 'Made' } };
  const url = `http://${apiHost}/relay/made`;
  const authorization = await getToken(url, 'post', signer(operatorSk), true, payload);
  const res = await s.request(apiHost, { method: 'POST', path: '/relay/made', headers: { authorization }, body: JSON.stringify(payload) });
  assert.equal(res.status, 201, res.body);
  assert.equal(res.body, '{"message":"relay created successfully"}\n');
  for (let i = 0; i < 200; i++) {
    const doc = await s.request('made.localhost', { headers: { accept: 'application/nostr+json' } });
    if (doc.status === 200) return assert.equal(JSON.parse(doc.body).name, 'Made');
    await sleep(25);
  }
  assert.fail('the created tenant did not answer');
});
