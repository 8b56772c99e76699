// Reading ends with membership: a key that is banned or leaves the members
// list has its open subscriptions and reconciliations closed at once, told
// why, on the connections of the tenant's current build and on those an
// older build still serves, and no event reaches it afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { EMPTY_NEG_CLIENT, hex, now, person, Server, sha, tenantToml } from './lib.mjs';


const ENDED = 'restricted: you are no longer a member of this relay';
const H = 'reads.test';

const owner = person();
const alice = person(); // banned
const carol = person(); // leaves
const bob = person(); // stays
const secret = hex(generateSecretKey());
const toml = (name) =>
  tenantToml({
    host: H, schema: 'reads', secret, owner: owner.pk,
    extra: `\n[management]\nenabled = true\n\n[roles.people]\npubkeys = ["${alice.pk}", "${carol.pk}", "${bob.pk}"]\n`,
  }).replace(/^name = .*$/m, `name = "${name}"`);

let s;
before(async () => {
  s = new Server();
  s.writeTenant('reads.toml', toml('first'));
  await s.start();
  await s.waitForLog(/: Loaded reads\.toml$/);
});
after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

async function rpc(method, params) {
  const body = JSON.stringify({ method, params });
  const ev = finalizeEvent(
    { kind: 27235, created_at: now(), tags: [['u', `https://${H}/`], ['method', 'POST'], ['payload', sha(body)]], content: '' },
    owner.sk,
  );
  const res = await s.request(H, {
    method: 'POST',
    headers: { 'content-type': 'application/nostr+json+rpc', authorization: `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}` },
    body,
  });
  assert.equal(res.body, '{"result":true}\n');
}

const note = (who, content) => finalizeEvent({ kind: 1, created_at: now(), tags: [], content }, who.sk);

// A connection of `who` with a live subscription "feed" for kind 1.
async function feed(who) {
  const c = await s.login(H, who.sk);
  c.send(['REQ', 'feed', { kinds: [1] }]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === 'feed');
  c.frames.length = 0; // the stored notes of earlier tests
  return c;
}

// A connection of `who` with an open reconciliation "neg".
async function reconciling(who, c) {
  c ??= await s.login(H, who.sk);
  c.send(['NEG-OPEN', 'neg', { kinds: [1] }, EMPTY_NEG_CLIENT]);
  await c.next((m) => m[0] === 'NEG-MSG' && m[1] === 'neg');
  return c;
}

// Posts a note as the owner on `c` and waits until `witness`, a reader
// that stays, has it: every delivery of that broadcast is then made.
async function postSeenBy(c, witness, content) {
  const ev = note(owner, content);
  assert.deepEqual(await c.publish(ev), [true, '']);
  await witness.next((m) => m[0] === 'EVENT' && m[1] === 'feed' && m[2].id === ev.id);
  return ev;
}

const eventsOf = (c, ev) => c.frames.filter((f) => f.includes(ev.id));

test('a ban closes the key\'s subscriptions and reconciliations at once, on the old build too', async () => {
  // Connections of the build that a reload then replaces.
  const oldFeed = await feed(alice);
  const oldOwner = await s.login(H, owner.sk);
  const oldWitness = await feed(bob);
  const m = s.mark();
  s.writeTenant('reads.toml', toml('second'));
  await s.waitForLog(/: Reloaded reads\.toml$/, { from: m });

  const newFeed = await reconciling(alice, await feed(alice));
  const newNeg = await reconciling(alice);
  const newOwner = await s.login(H, owner.sk);
  const newWitness = await feed(bob);

  await rpc('banpubkey', [alice.pk, 'spam']);
  assert.deepEqual((await oldFeed.label('CLOSED')).msg, ['CLOSED', 'feed', ENDED]);
  assert.deepEqual((await newFeed.label('CLOSED')).msg, ['CLOSED', 'feed', ENDED]);
  assert.deepEqual((await newFeed.label('NEG-ERR')).msg, ['NEG-ERR', 'neg', ENDED]);
  assert.deepEqual((await newNeg.label('NEG-ERR')).msg, ['NEG-ERR', 'neg', ENDED]);

  const onOld = await postSeenBy(oldOwner, oldWitness, 'old build');
  const onNew = await postSeenBy(newOwner, newWitness, 'new build');
  assert.deepEqual(eventsOf(oldFeed, onOld), []);
  assert.deepEqual(eventsOf(newFeed, onNew), []);
  // The session is gone: a further step gets no items.
  newNeg.send(['NEG-MSG', 'neg', EMPTY_NEG_CLIENT]);
  assert.deepEqual((await newNeg.label('NEG-ERR')).msg, ['NEG-ERR', 'neg', 'CLOSED']);
  // Told once each, and nothing else.
  for (const c of [oldFeed, newFeed, newNeg]) assert.deepEqual(c.frames, []);
  for (const c of [oldFeed, oldOwner, oldWitness, newFeed, newNeg, newOwner, newWitness]) c.close();
});

test('leaving the members list closes the key\'s subscriptions and reconciliations at once', async () => {
  const reader = await reconciling(carol, await feed(carol));
  const ownerConn = await s.login(H, owner.sk);
  const witness = await feed(bob);

  const leaving = await s.login(H, carol.sk);
  const leave = finalizeEvent({ kind: 28936, created_at: now(), tags: [['-']], content: '' }, carol.sk);
  assert.deepEqual(await leaving.publish(leave), [true, 'handled internally']);
  assert.deepEqual((await reader.label('CLOSED')).msg, ['CLOSED', 'feed', ENDED]);
  assert.deepEqual((await reader.label('NEG-ERR')).msg, ['NEG-ERR', 'neg', ENDED]);

  const ev = await postSeenBy(ownerConn, witness, 'after the leave');
  assert.deepEqual(eventsOf(reader, ev), []);
  assert.deepEqual(reader.frames, []);
  for (const c of [reader, ownerConn, witness, leaving]) c.close();
});
