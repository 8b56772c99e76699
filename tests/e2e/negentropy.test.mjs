// Set reconciliation against the real server, with raw NEG messages: the
// relay's item set follows the tenant's read policy, sessions open,
// continue, fail and close, and the error texts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { EMPTY_NEG_CLIENT, hex, negIdList, now, person, Server, tenantToml } from './lib.mjs';

const owner = person();
const stranger = generateSecretKey();
const HOST = 'neg.test';

let s;
before(async () => {
  s = new Server();
  s.writeTenant('neg.toml', tenantToml({ host: HOST, schema: 'neg', secret: hex(generateSecretKey()), owner: owner.pk }));
  await s.start();
  await s.waitForLog(/: Loaded neg\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

const negOf = (c, id) => c.next((m) => Array.isArray(m) && (m[0] === 'NEG-MSG' || m[0] === 'NEG-ERR') && m[1] === id);

test('the item set is what a REQ returns, and an empty set answers as an empty server', async () => {
  const c = await s.login(HOST, owner.sk);
  for (let i = 0; i < 3; i++) {
    const ev = finalizeEvent({ kind: 1, created_at: now() - i, tags: [], content: `note ${i}` }, owner.sk);
    c.send(['EVENT', ev]);
    assert.equal((await c.next((m) => m[0] === 'OK' && m[1] === ev.id)).msg[2], true);
  }
  // Everything readable, including what the relay stored for itself.
  c.send(['REQ', 'all', {}]);
  const seen = [];
  for (;;) {
    const { msg } = await c.next((m) => (m[0] === 'EVENT' || m[0] === 'EOSE') && m[1] === 'all');
    if (msg[0] === 'EOSE') break;
    seen.push(msg[2].id);
  }
  c.send(['NEG-OPEN', 'n', {}, EMPTY_NEG_CLIENT]);
  const { msg } = await negOf(c, 'n');
  assert.equal(msg[0], 'NEG-MSG');
  assert.deepEqual(new Set(negIdList(msg[2])), new Set(seen));

  c.send(['NEG-OPEN', 'none', { kinds: [9999] }, '61']);
  assert.deepEqual((await negOf(c, 'none')).msg, ['NEG-MSG', 'none', '61']);
  c.close();
});

test('an event dated before 1970 stays out of the item set, which starts at 0', async () => {
  const c = await s.login(HOST, owner.sk);
  const before1970 = finalizeEvent({ kind: 1, created_at: -3600, tags: [['t', 'epoch']], content: 'early' }, owner.sk);
  const after1970 = finalizeEvent({ kind: 1, created_at: now(), tags: [['t', 'epoch']], content: 'late' }, owner.sk);
  for (const ev of [before1970, after1970]) {
    c.send(['EVENT', ev]);
    assert.equal((await c.next((m) => m[0] === 'OK' && m[1] === ev.id)).msg[2], true);
  }
  c.send(['NEG-OPEN', 'e', { '#t': ['epoch'] }, EMPTY_NEG_CLIENT]);
  const { msg } = await negOf(c, 'e');
  assert.equal(msg[0], 'NEG-MSG');
  assert.deepEqual(negIdList(msg[2]), [after1970.id]);
  c.close();
});

test('sessions: replies, replacement, close, a bad message, the bound per connection', async () => {
  const c = await s.login(HOST, owner.sk);
  c.send(['NEG-MSG', 'x', '61']);
  assert.deepEqual((await negOf(c, 'x')).msg, ['NEG-ERR', 'x', 'CLOSED']);

  c.send(['NEG-OPEN', 'a', { kinds: [1] }, EMPTY_NEG_CLIENT]);
  assert.equal((await negOf(c, 'a')).msg[0], 'NEG-MSG');
  c.send(['NEG-OPEN', 'a', { kinds: [9999] }, EMPTY_NEG_CLIENT]); // replaces
  assert.deepEqual((await negOf(c, 'a')).msg, ['NEG-MSG', 'a', EMPTY_NEG_CLIENT]);
  c.send(['NEG-MSG', 'a', '61']);
  assert.deepEqual((await negOf(c, 'a')).msg, ['NEG-MSG', 'a', '61']);

  c.send(['NEG-CLOSE', 'a']);
  c.send(['NEG-MSG', 'a', '61']);
  assert.deepEqual((await negOf(c, 'a')).msg, ['NEG-ERR', 'a', 'CLOSED']);

  // An odd number of hex digits fails the step and ends the session.
  c.send(['NEG-OPEN', 'b', {}, '61']);
  await negOf(c, 'b');
  c.send(['NEG-MSG', 'b', '610']);
  assert.deepEqual((await negOf(c, 'b')).msg, ['NEG-ERR', 'b', 'hex string has odd length']);
  c.send(['NEG-MSG', 'b', '61']);
  assert.deepEqual((await negOf(c, 'b')).msg, ['NEG-ERR', 'b', 'CLOSED']);

  // A quote in the id comes back escaped.
  c.send(['NEG-OPEN', 'q"t', {}, '61']);
  assert.deepEqual((await negOf(c, 'q"t')).msg, ['NEG-MSG', 'q"t', '61']);

  c.send(['NEG-OPEN', 'z', { limit: 0 }, '61']);
  assert.deepEqual((await negOf(c, 'z')).msg, ['NEG-ERR', 'z', 'invalid limit 0']);

  // 'q"t' is open; fifteen more reach the bound, the next one is refused.
  for (let i = 0; i < 15; i++) {
    c.send(['NEG-OPEN', `s${i}`, {}, '61']);
    assert.equal((await negOf(c, `s${i}`)).msg[0], 'NEG-MSG');
  }
  c.send(['NEG-OPEN', 'one-too-many', {}, '61']);
  assert.deepEqual((await negOf(c, 'one-too-many')).msg, ['NEG-ERR', 'one-too-many', 'blocked: too many sessions']);
  c.send(['NEG-OPEN', 's0', {}, '61']); // replacing stays allowed
  assert.equal((await negOf(c, 's0')).msg[0], 'NEG-MSG');
  c.close();
});

test('policy: no login, no membership, unparsable texts, a client NEG-ERR', async () => {
  const anon = await s.login(HOST);
  anon.send(['NEG-OPEN', 'p', {}, '61']);
  assert.deepEqual((await negOf(anon, 'p')).msg, ['NEG-ERR', 'p', 'auth-required: authentication is required for access']);
  await anon.label('AUTH');
  anon.close();

  const c = await s.login(HOST, stranger);
  c.send(['NEG-OPEN', 'p', {}, '61']);
  assert.deepEqual((await negOf(c, 'p')).msg, ['NEG-ERR', 'p', 'restricted: you are not a member of this relay']);

  const texts = [
    [',"NEG-MSG","s","61"]', 'failed to parse envelope: unknown envelope label'],
    ['[",NEG-MSG","s","61"]', 'failed to parse envelope: unknown envelope label'],
    ['["NEG-OPEN","s",{}]', 'failed to parse envelope: unknown envelope label'],
  ];
  for (const [text, notice] of texts) {
    c.send(text);
    assert.deepEqual((await c.label('NOTICE')).msg, ['NOTICE', notice], text);
  }
  // Nothing answers a client's NEG-ERR: the next frame is the answer to
  // the message after it.
  c.send(['NEG-ERR', 'e', 'whatever']);
  c.send(['NEG-MSG', 'e', '61']);
  assert.deepEqual((await c.next()).msg, ['NEG-ERR', 'e', 'CLOSED']);
  c.close();
});
