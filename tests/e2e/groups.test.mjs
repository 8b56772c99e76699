// Relay-based groups against the real server, with one client per role:
// the tenant owner, a key whose role may manage, a group member, a tenant
// member outside the group, and an outsider. Open, closed, private and
// hidden groups on the write, query, live and reconciliation paths, the
// state events the tenant signs, joins and leaves, and deletion.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { EMPTY_NEG_CLIENT, hex, negIdList, now, person, Server, tenantToml } from './lib.mjs';

const owner = person();
const manager = person(); // in a role with can_manage
const alice = person(); // a tenant member who is put into groups
const bob = person(); // a tenant member in no group
const stranger = person(); // not a member of the tenant
const secrets = { groups: generateSecretKey(), joins: generateSecretKey(), plain: generateSecretKey() };
const selfOf = (name) => getPublicKey(secrets[name]);

const roles = `[roles.mods]
pubkeys = ["${manager.pk}"]
can_manage = true

[roles.people]
pubkeys = ["${alice.pk}", "${bob.pk}"]
`;

const NOT_ENABLED = 'invalid: groups are not enabled';
const DIRECT = 'invalid: group metadata cannot be set directly';
const EXISTS = 'invalid: that group already exists';
const NOT_FOUND = 'invalid: group not found';
const NOT_MANAGER = 'restricted: you are not authorized to manage groups';
const ALREADY = 'duplicate: already a member';
const NOT_CURRENT = 'duplicate: not currently a member';
const CLOSED = 'restricted: you are not a member of that group';
const SEVERAL = 'invalid: an event may name only one group';

let s;
before(async () => {
  s = new Server();
  s.writeTenant('groups.toml', tenantToml({ host: 'groups.test', schema: 'groups', secret: hex(secrets.groups), owner: owner.pk, extra: `\n[groups]\nenabled = true\n\n${roles}` }));
  s.writeTenant('joins.toml', tenantToml({ host: 'joins.test', schema: 'joins', secret: hex(secrets.joins), owner: owner.pk, extra: `\n[groups]\nenabled = true\nauto_join = true\n\n${roles}` }));
  s.writeTenant('plain.toml', tenantToml({ host: 'plain.test', schema: 'plain', secret: hex(secrets.plain), owner: owner.pk, extra: `\n${roles}` }));
  await s.start();
  for (const f of ['groups', 'joins', 'plain']) await s.waitForLog(new RegExp(`: Loaded ${f}\\.toml$`));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// Every event of one test is a second apart from the one before it, so that
// the replace rule and the membership history never meet equal times.
let clock = now() - 1000;
const sign = (who, kind, tags, content = '') => finalizeEvent({ kind, created_at: ++clock, tags, content }, who.sk);

const clients = new Map();
async function as(host, who) {
  const k = `${host} ${who.pk}`;
  if (!clients.has(k)) clients.set(k, await s.login(host, who.sk));
  return clients.get(k);
}
after(() => {
  for (const c of clients.values()) c.close();
});

async function publish(host, who, kind, tags, content) {
  const ev = sign(who, kind, tags, content);
  return [...(await (await as(host, who)).publish(ev)), ev];
}
async function accepted(host, who, kind, tags, content) {
  const [ok, reason, ev] = await publish(host, who, kind, tags, content);
  assert.deepEqual([ok, reason], [true, ''], `kind ${kind} ${JSON.stringify(tags)}`);
  return ev;
}
async function refused(host, who, kind, tags, want) {
  const [ok, reason] = await publish(host, who, kind, tags, 'x');
  assert.deepEqual([ok, reason], [false, want], `kind ${kind} ${JSON.stringify(tags)}`);
}

let seq = 0;
// Runs one REQ to EOSE; with live set the subscription stays open.
async function query(host, who, filters, { live = false } = {}) {
  const c = await as(host, who);
  const id = `q${++seq}`;
  c.send(['REQ', id, ...[filters].flat()]);
  const events = [];
  for (;;) {
    const { msg } = await c.next((m) => Array.isArray(m) && m[1] === id && ['EVENT', 'EOSE', 'CLOSED'].includes(m[0]));
    if (msg[0] === 'EVENT') {
      events.push(msg[2]);
      continue;
    }
    assert.equal(msg[0], 'EOSE', JSON.stringify(msg));
    if (!live) c.send(['CLOSE', id]);
    return { id, events, c };
  }
}
const kindsOf = (events) => events.map((e) => e.kind).sort();

// A live subscription; `seen()` ends it and gives what it delivered.
async function watch(host, who, filter) {
  const { id, c } = await query(host, who, filter, { live: true });
  const got = [];
  const take = () => {
    for (let i = c.frames.length - 1; i >= 0; i--) {
      const m = JSON.parse(c.frames[i]);
      if (m[0] === 'EVENT' && m[1] === id) {
        got.unshift(m[2]);
        c.frames.splice(i, 1);
      }
    }
  };
  return {
    // `want`: the events expected at least, for a broadcast that may still
    // be on its way when the publisher's OK has come (up to 2 s).
    async seen(want = 0) {
      // A query on the same connection after the broadcasts: its EOSE comes
      // after every frame sent before it.
      for (const until = Date.now() + 2000; ; ) {
        await query(host, who, { ids: ['0'.repeat(64)] });
        take();
        if (got.length >= want || Date.now() > until) break;
      }
      c.send(['CLOSE', id]);
      return got;
    },
  };
}

const state = (host, who, id) => query(host, who, { kinds: [39000, 39001, 39002], '#d': [id] }).then((r) => r.events);
const stateOf = (events, kind) => events.find((e) => e.kind === kind);
const pTags = (ev) => ev.tags.filter((t) => t[0] === 'p').map((t) => t[1]);

test('a private, closed group from creation to deletion', async () => {
  const H = 'groups.test';
  const g = 'life';
  const create = await accepted(H, manager, 9007, [['h', g], ['name', 'Life']]);

  // The tenant signs the metadata (from the create-group event, its time
  // kept) and the administrators; everyone in the tenant reads them.
  const first = await state(H, bob, g);
  assert.deepEqual(kindsOf(first), [39000, 39001]);
  const meta = stateOf(first, 39000);
  assert.deepEqual(meta.tags, [['d', g], ['name', 'Life']]);
  assert.equal(meta.created_at, create.created_at);
  assert.equal(meta.pubkey, selfOf('groups'));
  assert.equal(meta.content, '');
  assert.ok(verifyEvent(meta));
  const admins = stateOf(first, 39001);
  assert.deepEqual(admins.tags, [['-'], ['d', g], ['p', owner.pk], ['p', selfOf('groups')], ['p', manager.pk]]);
  assert.equal(admins.pubkey, selfOf('groups'));
  // An open group: a member outside it writes and reads.
  const early = await accepted(H, bob, 9, [['h', g]], 'open for now');

  const edit = await accepted(H, manager, 9002, [['h', g], ['name', 'Life'], ['closed'], ['private']]);
  assert.deepEqual(stateOf(await state(H, bob, g), 39000).tags, [['d', g], ['name', 'Life'], ['closed'], ['private']]);
  const putAlice = await accepted(H, manager, 9000, [['h', g], ['p', alice.pk]]);

  // Watchers from here on: the member and the outsider, the group's tag and
  // its state.
  const filter = [{ '#h': [g] }, { kinds: [39000, 39001, 39002], '#d': [g] }];
  const aliceLive = await watch(H, alice, filter);
  const bobLive = await watch(H, bob, filter);
  const msg = await accepted(H, alice, 9, [['h', g]], 'members only');
  await refused(H, bob, 9, [['h', g]], CLOSED);
  const ownerMsg = await accepted(H, owner, 9, [['h', g]], 'the owner needs no membership');
  await refused(H, stranger, 9, [['h', g]], 'restricted: you are not a member of this relay');
  // A closed group still takes join requests; without auto_join nothing follows.
  const join = await accepted(H, bob, 9021, [['h', g]]);
  await refused(H, bob, 9, [['h', g]], CLOSED);
  await refused(H, alice, 9021, [['h', g]], ALREADY);

  // The query path: the outsider sees the metadata only.
  assert.deepEqual((await query(H, bob, filter)).events.map((e) => e.kind), [39000]);
  const memberView = (await query(H, alice, filter)).events;
  assert.deepEqual(
    new Set(memberView.map((e) => e.id)),
    new Set([create.id, early.id, edit.id, putAlice.id, msg.id, ownerMsg.id, join.id, stateOf(memberView, 39000).id, stateOf(memberView, 39001).id, stateOf(memberView, 39002).id]),
  );
  assert.deepEqual(pTags(stateOf(memberView, 39002)), [alice.pk]);
  assert.deepEqual(stateOf(memberView, 39002).tags.slice(0, 2), [['-'], ['d', g]]);
  // The live path alike.
  assert.deepEqual(
    (await aliceLive.seen(3)).map((e) => e.id),
    [msg.id, ownerMsg.id, join.id],
  );
  assert.deepEqual(await bobLive.seen(), []);

  // Removed, the member can no longer post; the members list is republished.
  await accepted(H, manager, 9001, [['h', g], ['p', alice.pk]]);
  await refused(H, alice, 9, [['h', g]], CLOSED);
  assert.deepEqual(pTags(stateOf(await state(H, owner, g), 39002)), []);
  assert.deepEqual((await query(H, alice, { '#h': [g] })).events, []);

  // Deleted: nothing of the group is readable, nor can it be written to;
  // the id is free again.
  const del = await accepted(H, manager, 9008, [['h', g]]);
  assert.deepEqual(await state(H, owner, g), []);
  assert.deepEqual((await query(H, owner, { '#h': [g] })).events, []);
  await refused(H, owner, 9, [['h', g]], NOT_FOUND);
  await accepted(H, manager, 9007, [['h', g]]);
  // The delete-group event itself stayed stored: a new group of the id shows it.
  const again = (await query(H, bob, { '#h': [g] })).events.map((e) => e.id);
  assert.ok(again.includes(del.id));
  assert.ok(!again.includes(msg.id) && !again.includes(early.id));
});

test('each role against open, closed, private and hidden groups: write, query and live', async () => {
  const H = 'groups.test';
  const flags = { open: [], shut: [['closed']], priv: [['private']], den: [['hidden']] };
  const ids = Object.keys(flags).map((k) => `m-${k}`);
  for (const [k, f] of Object.entries(flags)) {
    await accepted(H, manager, 9007, [['h', `m-${k}`], ...f]);
    await accepted(H, manager, 9000, [['h', `m-${k}`], ['p', alice.pk]]);
  }
  const readers = { owner, manager, alice, bob };
  const live = {};
  for (const [name, who] of Object.entries(readers)) live[name] = await watch(H, who, { '#h': ids });

  // Writing: [group, role, refusal or '' for accepted].
  const writes = [
    ['open', bob, ''],
    ['shut', bob, CLOSED],
    ['shut', alice, ''],
    ['shut', manager, ''],
    ['priv', bob, ''],
    ['den', bob, NOT_FOUND],
    ['den', alice, ''],
    ['den', owner, ''],
  ];
  for (const [k, who, want] of writes) {
    if (want) await refused(H, who, 1, [['h', `m-${k}`]], want);
    else await accepted(H, who, 1, [['h', `m-${k}`]], 'x');
  }
  for (const k of Object.keys(flags)) await refused(H, stranger, 1, [['h', `m-${k}`]], 'restricted: you are not a member of this relay');

  // Reading a message the owner posts to each group, stored and live, and
  // each group's metadata.
  const posted = {};
  for (const k of Object.keys(flags)) posted[k] = await accepted(H, owner, 9, [['h', `m-${k}`]], `to ${k}`);
  const everything = { open: true, shut: true, priv: true, den: true };
  const visible = { owner: everything, manager: everything, alice: everything, bob: { open: true, shut: true, priv: false, den: false } };
  const metadata = { ...visible, bob: { open: true, shut: true, priv: true, den: false } };
  for (const [name, who] of Object.entries(readers)) {
    const want = Object.keys(flags).filter((k) => visible[name][k]).map((k) => posted[k].id).sort();
    const stored = (await query(H, who, { kinds: [9], '#h': ids })).events.map((e) => e.id).sort();
    assert.deepEqual(stored, want, `${name} stored`);
    const heard = (await live[name].seen(want.length)).filter((e) => e.kind === 9).map((e) => e.id).sort();
    assert.deepEqual(heard, want, `${name} live`);
    const metas = (await query(H, who, { kinds: [39000], '#d': ids })).events.map((e) => e.tags[0][1]).sort();
    assert.deepEqual(metas, Object.keys(flags).filter((k) => metadata[name][k]).map((k) => `m-${k}`).sort(), `${name} metadata`);
  }
});

test('who may write what, in the order of the checks', async () => {
  const H = 'groups.test';
  await accepted(H, manager, 9007, [['h', 'rules'], ['closed']]);
  await accepted(H, manager, 9007, [['h', 'secret'], ['hidden']]);
  const cases = [
    [owner, 39002, [['d', 'rules']], DIRECT],
    [manager, 39000, [['d', 'fresh']], DIRECT],
    [manager, 9007, [['h', 'rules']], EXISTS],
    [bob, 9007, [['h', 'rules']], EXISTS],
    [bob, 9007, [['h', 'fresh']], NOT_MANAGER],
    [alice, 9000, [['h', 'rules'], ['p', alice.pk]], NOT_MANAGER],
    [bob, 9, [['h', 'nowhere']], NOT_FOUND],
    [owner, 9002, [['h', 'nowhere']], NOT_FOUND],
    // A hidden group answers a key without access as if it did not exist.
    [bob, 9021, [['h', 'secret']], NOT_FOUND],
    [bob, 1, [['h', 'secret']], NOT_FOUND],
    [bob, 9022, [['h', 'rules']], NOT_CURRENT],
    [bob, 1, [['h', 'rules']], CLOSED],
  ];
  for (const [who, kind, tags, want] of cases) await refused(H, who, kind, tags, want);
  await accepted(H, owner, 1, [['h', 'secret']]);
  await accepted(H, manager, 9000, [['h', 'secret'], ['p', alice.pk]]);
  await accepted(H, alice, 1, [['h', 'secret']]);

  // Without groups the tenant takes no group event, and serves none.
  await refused('plain.test', owner, 1, [['h', 'rules']], NOT_ENABLED);
  await refused('plain.test', manager, 9007, [['h', 'x']], NOT_ENABLED);
  assert.deepEqual((await query('plain.test', owner, { '#h': ['rules'] })).events, []);
});

test('hidden groups are invisible without access on every read path', async () => {
  const H = 'groups.test';
  const bobLive = await watch(H, bob, { kinds: [39000, 39002] });
  const aliceLive = await watch(H, alice, { kinds: [39000, 39002] });
  await accepted(H, manager, 9007, [['h', 'den'], ['hidden']]);
  await accepted(H, manager, 9000, [['h', 'den'], ['p', alice.pk]]);
  const note = await accepted(H, alice, 1, [['h', 'den']], 'in the den');

  assert.deepEqual(await state(H, bob, 'den'), []);
  assert.deepEqual((await query(H, bob, { ids: [note.id] })).events, []);
  assert.deepEqual(kindsOf(await state(H, alice, 'den')), [39000, 39001, 39002]);
  assert.deepEqual((await query(H, alice, { ids: [note.id] })).events.map((e) => e.id), [note.id]);
  assert.deepEqual((await bobLive.seen()).filter((e) => e.tags[0]?.[1] === 'den' || e.tags[1]?.[1] === 'den'), []);
  // The metadata went out before the member was put in, the members list after.
  assert.deepEqual(kindsOf((await aliceLive.seen()).filter((e) => e.tags.some((t) => t[0] === 'd' && t[1] === 'den'))), [39002]);
});

test('reconciliation offers the ids a REQ of the same key returns', async () => {
  const H = 'groups.test';
  await accepted(H, manager, 9007, [['h', 'sync'], ['private']]);
  await accepted(H, manager, 9000, [['h', 'sync'], ['p', alice.pk]]);
  await accepted(H, alice, 1, [['h', 'sync']], 'one');
  // A second "h" naming another group is refused; naming the same one again
  // is one group.
  await refused(H, alice, 1, [['h', 'sync'], ['h', 'life']], SEVERAL);
  await accepted(H, alice, 1, [['h', 'sync'], ['h', 'sync']], 'two');
  for (const who of [alice, bob, owner]) {
    const c = await as(H, who);
    for (const filter of [{ '#h': ['sync'] }, { kinds: [1, 9000, 9007, 39000, 39001, 39002] }]) {
      const want = (await query(H, who, filter)).events.map((e) => e.id).sort();
      const sub = `n${++seq}`;
      c.send(['NEG-OPEN', sub, filter, EMPTY_NEG_CLIENT]);
      const { msg } = await c.next((m) => m[0] === 'NEG-MSG' && m[1] === sub);
      c.send(['NEG-CLOSE', sub]);
      assert.deepEqual(negIdList(msg[2]).sort(), want, JSON.stringify(filter));
    }
  }
  // The outsider sees the metadata of the private group, not its messages.
  const bobIDs = (await query(H, bob, { '#h': ['sync'] })).events;
  assert.deepEqual(bobIDs, []);
});

test('with auto_join a join request makes a member and a leave request ends it', async () => {
  const H = 'joins.test';
  await accepted(H, manager, 9007, [['h', 'club'], ['closed']]);
  await refused(H, bob, 9, [['h', 'club']], CLOSED);
  await accepted(H, bob, 9021, [['h', 'club']]);
  assert.deepEqual(pTags(stateOf(await state(H, bob, 'club'), 39002)), [bob.pk]);
  const put = (await query(H, bob, { kinds: [9000], '#h': ['club'] })).events;
  assert.equal(put.length, 1);
  assert.deepEqual(put[0].tags, [['p', bob.pk], ['h', 'club']]);
  assert.equal(put[0].pubkey, selfOf('joins'));
  await accepted(H, bob, 9, [['h', 'club']], 'in');
  await refused(H, bob, 9021, [['h', 'club']], ALREADY);

  await accepted(H, bob, 9022, [['h', 'club']]);
  assert.deepEqual(pTags(stateOf(await state(H, bob, 'club'), 39002)), []);
  await refused(H, bob, 9, [['h', 'club']], CLOSED);
  await refused(H, bob, 9022, [['h', 'club']], NOT_CURRENT);
  // Joining again within the same second as the leave still counts: the
  // change stored last decides.
  await accepted(H, bob, 9021, [['h', 'club']]);
  await accepted(H, bob, 9, [['h', 'club']], 'back');
  assert.deepEqual(pTags(stateOf(await state(H, bob, 'club'), 39002)), [bob.pk]);
});

test('an event naming two groups is refused before any group rule, from anyone', async () => {
  const H = 'groups.test';
  await accepted(H, manager, 9007, [['h', 'two-open']]);
  await accepted(H, manager, 9007, [['h', 'two-shut'], ['closed']]);
  await accepted(H, manager, 9007, [['h', 'two-den'], ['hidden']]);
  const cases = [
    [H, bob, 9, [['h', 'two-open'], ['h', 'two-shut']]],
    [H, bob, 9, [['h', 'two-open'], ['h', 'two-den']]],
    // An empty first value names no group of its own, and the second one
    // would go unchecked.
    [H, bob, 1, [['h', ''], ['h', 'two-shut']]],
    [H, bob, 1, [['h', 'two-open'], ['t', 'x'], ['h', 'two-shut', 'wss://x/']]],
    [H, owner, 9, [['h', 'two-shut'], ['h', 'two-open']]],
    [H, manager, 9007, [['h', 'two-new'], ['h', 'two-other']]],
    [H, manager, 9000, [['h', 'two-open'], ['h', 'two-shut'], ['p', bob.pk]]],
    [H, stranger, 1, [['h', 'two-open'], ['h', 'two-shut']]],
    ['plain.test', owner, 1, [['h', 'a'], ['h', 'b']]],
  ];
  for (const [host, who, kind, tags] of cases) await refused(host, who, kind, tags, SEVERAL);
  // A gift wrap to a member, which no login need send, is no way round.
  const wrap = finalizeEvent({ kind: 1059, created_at: ++clock, tags: [['p', bob.pk], ['h', 'two-open'], ['h', 'two-shut']], content: 'x' }, generateSecretKey());
  assert.deepEqual(await (await as(H, stranger)).publish(wrap), [false, SEVERAL]);
  for (const who of [bob, owner])
    assert.deepEqual((await query(H, who, { '#h': ['two-open', 'two-shut', 'two-den'], kinds: [1, 9, 1059] })).events, []);
});

test('a gift wrap or zap to a member is no way into a group', async () => {
  const H = 'groups.test';
  await accepted(H, manager, 9007, [['h', 'wrap-shut'], ['closed']]);
  const to = (kind, sk) => finalizeEvent({ kind, created_at: ++clock, tags: [['p', bob.pk], ['h', 'wrap-shut']], content: 'x' }, sk);
  const strangerSk = generateSecretKey();
  const cases = [
    ['a throwaway wrap, no login', await s.login(H), to(1059, strangerSk), 'auth-required: authentication is required for access'],
    ['a stranger\'s zap', await as(H, stranger), to(9735, stranger.sk), 'restricted: you are not a member of this relay'],
    ['a member outside the group', await as(H, bob), to(9735, bob.sk), 'restricted: you are not a member of that group'],
  ];
  for (const [name, c, ev, want] of cases) assert.deepEqual(await c.publish(ev), [false, want], name);
  assert.deepEqual((await query(H, owner, { '#h': ['wrap-shut'], kinds: [1059, 9735] })).events, []);
});

test('one filter returns an event once, however many of its values the event has', async () => {
  const H = 'groups.test';
  await accepted(H, manager, 9007, [['h', 'once']]);
  await accepted(H, manager, 9007, [['h', 'twice']]);
  const filters = [{ kinds: [9], '#h': ['once', 'twice'] }, { kinds: [9], '#t': ['a', 'b'] }, { '#h': ['once', 'twice'], '#t': ['b', 'a'] }];
  const live = [];
  for (const f of filters) live.push(await watch(H, bob, f));
  const ev = await accepted(H, owner, 9, [['h', 'once'], ['h', 'once'], ['t', 'a'], ['t', 'b']], 'once only');
  const c = await as(H, bob);
  for (const [i, f] of filters.entries()) {
    assert.deepEqual((await query(H, bob, f)).events.map((e) => e.id), [ev.id], `stored ${JSON.stringify(f)}`);
    assert.deepEqual((await live[i].seen(1)).map((e) => e.id), [ev.id], `live ${JSON.stringify(f)}`);
    const sub = `n${++seq}`;
    c.send(['NEG-OPEN', sub, f, EMPTY_NEG_CLIENT]);
    const { msg } = await c.next((m) => m[0] === 'NEG-MSG' && m[1] === sub);
    c.send(['NEG-CLOSE', sub]);
    assert.deepEqual(negIdList(msg[2]), [ev.id], `reconciled ${JSON.stringify(f)}`);
  }
});

test('a hidden group answers a key without access exactly as a missing one', async () => {
  const H = 'groups.test';
  const hidden = 'veil';
  const missing = 'no-veil';
  await accepted(H, manager, 9007, [['h', hidden], ['hidden'], ['closed']]);
  await accepted(H, manager, 9000, [['h', hidden], ['p', alice.pk]]);
  await accepted(H, alice, 9, [['h', hidden]], 'behind the veil');
  const writes = [
    [1, []],
    [9, []],
    ...[9000, 9001].map((k) => [k, [['p', bob.pk]]]),
    ...[9002, 9005, 9007, 9008, 9009, 9021, 9022].map((k) => [k, []]),
  ];
  const answer = async (who, kind, group, extra) => (await publish(H, who, kind, [['h', group], ...extra], 'x')).slice(0, 2);
  for (const [kind, extra] of writes) {
    const asMissing = await answer(bob, kind, missing, extra);
    assert.equal(asMissing[0], false, `kind ${kind}`);
    assert.deepEqual(await answer(bob, kind, hidden, extra), asMissing, `kind ${kind}`);
  }
  for (const kind of [39000, 39001, 39002]) {
    assert.deepEqual(
      (await publish(H, bob, kind, [['d', hidden]], 'x')).slice(0, 2),
      (await publish(H, bob, kind, [['d', missing]], 'x')).slice(0, 2),
    );
  }
  // Reads: the group's events, its state, and reconciliation over both.
  const c = await as(H, bob);
  for (const [name, filter] of [['events', (g) => ({ '#h': [g] })], ['state', (g) => ({ kinds: [39000, 39001, 39002], '#d': [g] })]]) {
    assert.deepEqual((await query(H, bob, filter(hidden))).events, [], name);
    assert.deepEqual((await query(H, bob, filter(missing))).events, [], name);
    for (const g of [hidden, missing]) {
      const sub = `n${++seq}`;
      c.send(['NEG-OPEN', sub, filter(g), EMPTY_NEG_CLIENT]);
      const { msg } = await c.next((m) => m[0] === 'NEG-MSG' && m[1] === sub);
      c.send(['NEG-CLOSE', sub]);
      assert.deepEqual(negIdList(msg[2]), [], `${name} ${g}`);
    }
  }
  // Members and managers keep their answers.
  await refused(H, manager, 9007, [['h', hidden]], EXISTS);
  await refused(H, alice, 9007, [['h', hidden]], EXISTS);
  await refused(H, alice, 9000, [['h', hidden], ['p', bob.pk]], NOT_MANAGER);
  await refused(H, alice, 9021, [['h', hidden]], ALREADY);
  await refused(H, owner, 9022, [['h', hidden]], NOT_CURRENT);
  await accepted(H, owner, 9, [['h', hidden]], 'owner');
  assert.deepEqual((await query(H, alice, { '#h': [hidden], kinds: [9] })).events.map((e) => e.content).sort(), ['behind the veil', 'owner']);
});
