// Two nodes on one PostgreSQL and one nats-server: a change to a tenant's
// lists made on one node reaches the readers of the other at once. A ban
// or a leave on A closes the key's open subscriptions and reconciliations
// on B, and B's checks read the lists and group state A wrote.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, EMPTY_NEG_CLIENT, hex, now, person, Server, sha, startNats, tempDir, tenantToml } from './lib.mjs';
import { postgresMissing, startPostgres } from './postgres.mjs';

const ENDED = 'restricted: you are no longer a member of this relay';
const BANNED = 'invalid: you have been banned from this relay';
const NOT_A_MEMBER = 'restricted: you are not a member of this relay';
const GROUP_CLOSED = 'restricted: you are not a member of that group';
const H = 'changes.test';
const owner = person();
const alice = person(); // banned on A
const carol = person(); // leaves on A
const bob = person(); // stays; put into a group on A

let pg, nats, a, b;
const skip = postgresMissing();

before(async () => {
  if (skip) return;
  pg = await startPostgres();
  nats = await startNats();
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'changes.toml'), tenantToml({
    host: H, schema: 'changes', secret: hex(generateSecretKey()), owner: owner.pk,
    extra: `\n[management]\nenabled = true\n\n[groups]\nenabled = true\n\n[roles.people]\npubkeys = ["${alice.pk}", "${carol.pk}", "${bob.pk}"]\n`,
  }));
  const imported = spawnSync(BIN, ['catalog', 'import', dir], { env: { PATH: process.env.PATH, DATABASE_URL: pg.url }, encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  assert.equal(imported.status, 0, imported.stderr);
  const env = { DATABASE_URL: pg.url, NATS_URL: nats.url };
  a = new Server({ env });
  b = new Server({ env });
  for (const s of [a, b]) {
    await s.start();
    await s.waitForLog(/: Loaded changes\.toml$/);
  }
});
after(async () => {
  for (const s of [a, b]) {
    if (!s) continue;
    await s.stop('SIGKILL');
    s.cleanup();
  }
  await nats?.stop();
  await pg?.stop();
});

let clock = now() - 1000;
const sign = (who, kind, tags, content = '') => finalizeEvent({ kind, created_at: ++clock, tags, content }, who.sk);

async function rpc(node, method, params) {
  const body = JSON.stringify({ method, params });
  const ev = finalizeEvent(
    { kind: 27235, created_at: now(), tags: [['u', `https://${H}/`], ['method', 'POST'], ['payload', sha(body)]], content: '' },
    owner.sk,
  );
  const res = await node.request(H, {
    method: 'POST',
    headers: { 'content-type': 'application/nostr+json+rpc', authorization: `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}` },
    body,
  });
  assert.equal(res.body, '{"result":true}\n');
}

// A connection of `who` on `node` with a live subscription "feed" and an
// open reconciliation "neg".
async function reading(node, who) {
  const c = await node.login(H, who.sk);
  c.send(['REQ', 'feed', { kinds: [1] }]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === 'feed');
  c.send(['NEG-OPEN', 'neg', { kinds: [1] }, EMPTY_NEG_CLIENT]);
  await c.next((m) => m[0] === 'NEG-MSG' && m[1] === 'neg');
  c.frames.length = 0;
  return c;
}

test('a ban or a leave on one node ends the key\'s reads on the other within a second', { skip }, async () => {
  const cases = [
    ['banned through the management RPC', alice, BANNED, () => rpc(a, 'banpubkey', [alice.pk, 'spam'])],
    ['left by its own request', carol, NOT_A_MEMBER, async () => {
      const c = await a.login(H, carol.sk);
      assert.deepEqual(await c.publish(sign(carol, 28936, [['-']])), [true, 'handled internally']);
      c.close();
    }],
  ];
  for (const [what, who, refusal, end] of cases) {
    const onB = await reading(b, who);
    // B has read the lists for this key already.
    const before = sign(who, 1, [], 'before');
    assert.deepEqual(await onB.publish(before), [true, ''], what);
    await onB.next((m) => m[0] === 'EVENT' && m[2].id === before.id);
    await end();
    assert.deepEqual((await onB.label('CLOSED', 1000)).msg, ['CLOSED', 'feed', ENDED], what);
    assert.deepEqual((await onB.label('NEG-ERR', 1000)).msg, ['NEG-ERR', 'neg', ENDED], what);
    assert.deepEqual(onB.frames, [], what);
    // B's write check reads the lists A changed.
    assert.deepEqual(await onB.publish(sign(who, 1, [], 'after')), [false, refusal], what);
    onB.close();
  }
});

test('group state written on one node decides reads and writes on the other', { skip }, async () => {
  const ownerA = await a.login(H, owner.sk);
  const bobB = await b.login(H, bob.sk);
  const g = 'crossing';
  assert.deepEqual(await ownerA.publish(sign(owner, 9007, [['h', g], ['closed']])), [true, '']);
  const meta = await bobB.query({ kinds: [39000], '#d': [g] });
  assert.deepEqual(meta.map((e) => e.tags), [[['d', g], ['closed']]]);
  assert.deepEqual(await bobB.publish(sign(bob, 9, [['h', g]], 'early')), [false, GROUP_CLOSED]);

  assert.deepEqual(await ownerA.publish(sign(owner, 9000, [['h', g], ['p', bob.pk]])), [true, '']);
  assert.deepEqual(await bobB.publish(sign(bob, 9, [['h', g]], 'in')), [true, '']);
  const members = await bobB.query({ kinds: [39002], '#d': [g] });
  assert.deepEqual(members.map((e) => e.tags.filter((t) => t[0] === 'p').map((t) => t[1])), [[bob.pk]]);
  for (const c of [ownerA, bobB]) c.close();
});
