// The client address behind a chain of trusted proxies: each proxy appends
// the address it saw, so only the right-most entry that is not one of ours
// is the client's; what lies left of it the client wrote itself. Here the
// test is the outer proxy (127.0.0.1) and 10.0.0.2 the inner one, and the
// per-address bound on what non-members write to members shows which
// address the server took.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, Server, tenantToml } from './lib.mjs';

const HOST = 'proxied.test';
const BURST = 10;
const RATE_LIMITED = 'rate-limited: too many events from your address, slow down';
const owner = getPublicKey(generateSecretKey());
const member = getPublicKey(generateSecretKey());

let s;
before(async () => {
  s = new Server({ env: { TRUSTED_PROXIES: '127.0.0.1, 10.0.0.2' } });
  s.writeTenant('proxied.toml', tenantToml({
    host: HOST, schema: 'proxied', secret: hex(generateSecretKey()), owner,
    extra: `\n[roles.friends]\npubkeys = ["${member}"]\n`,
  }));
  await s.start();
  await s.waitForLog(/: Loaded proxied\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// A gift wrap to the member from a throwaway key, sent without a login on a
// connection of its own that carries `headers`; gives back [accepted, reason].
async function wrapVia(headers) {
  const c = await s.login(HOST, undefined, { headers });
  const ev = finalizeEvent({ kind: 1059, created_at: now(), tags: [['p', member]], content: 'sealed' }, generateSecretKey());
  const answer = await c.publish(ev);
  c.close();
  return answer;
}

// A new made-up public address for every connection.
const forged = (i) => `45.${i}.${(i * 7) % 250}.1`;

test('a made-up left-most X-Forwarded-For entry on each connection does not escape the bound', async () => {
  const via = (client, i) => ({ 'x-forwarded-for': `${forged(i)}, ${client}, 10.0.0.2` });
  for (let i = 0; i < BURST; i++) assert.deepEqual(await wrapVia(via('203.0.113.5', i)), [true, ''], `event ${i + 1}`);
  assert.deepEqual(await wrapVia(via('203.0.113.5', BURST)), [false, RATE_LIMITED]);
  // The same client behind the proxy as two fields, the forged one first.
  assert.deepEqual(await wrapVia({ 'x-forwarded-for': [forged(99), '203.0.113.5, 10.0.0.2'] }), [false, RATE_LIMITED]);
  // Another client behind the same proxies has a bucket of its own.
  assert.deepEqual(await wrapVia(via('203.0.113.6', 0)), [true, '']);
});

test('the same walk over Forwarded: for=, and one bucket per address whichever field names it', async () => {
  const via = (client, i) => ({ forwarded: `for=${forged(i)}, for="${client}:4711";proto=https, for=10.0.0.2` });
  for (let i = 0; i < BURST; i++) assert.deepEqual(await wrapVia(via('203.0.113.7', i)), [true, ''], `event ${i + 1}`);
  assert.deepEqual(await wrapVia(via('203.0.113.7', BURST)), [false, RATE_LIMITED]);
  assert.deepEqual(await wrapVia({ 'x-forwarded-for': `${forged(1)}, 203.0.113.7` }), [false, RATE_LIMITED]);
});
