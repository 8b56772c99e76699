// The closed-relay policy of a tenant against the real server and real
// tenant files: authentication and membership, invitations and join/leave
// requests, kinds reserved to the relay, recipient exemptions, signature
// stripping, the information document, tenant isolation and the home page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { generateSecretKey, getPublicKey, verifyEvent } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, person, Server, sign } from './lib.mjs';

const owner = person();
const writer = person(); // holds a role without rights on two tenants
const manager = person(); // holds a role with can_manage on the strip tenant
const secrets = { policy: generateSecretKey(), strip: generateSecretKey(), extras: generateSecretKey() };
const selfOf = (name) => getPublicKey(secrets[name]);

const AUTH_REQUIRED = 'auth-required: authentication is required for access';
const NOT_MEMBER = 'restricted: you are not a member of this relay';
const NOT_ACCEPTED = "invalid: this event's kind is not accepted";
const ZERO_SIG = '0'.repeat(128);

let s;
before(async () => {
  s = new Server();
  s.writeTenant(
    'policy.toml',
    `host = "policy.test"
schema = "policy"
secret = "${hex(secrets.policy)}"

[info]
name = "Policy Relay"
icon = "/static/icon.svg"
pubkey = "${owner.pk}"
description = "members only"

[roles.member]
can_invite = true

[roles.writers]
pubkeys = ["${writer.pk}"]
`,
  );
  s.writeTenant(
    'strip.toml',
    `host = "strip.test"
schema = "strip"
secret = "${hex(secrets.strip)}"

[info]
pubkey = "${owner.pk}"

[policy]
strip_signatures = true

[roles.writers]
pubkeys = ["${writer.pk}"]

[roles.admins]
pubkeys = ["${manager.pk}"]
can_manage = true
`,
  );
  s.writeTenant(
    'extras.toml',
    `host = "extras.test"
schema = "extras"
secret = "${hex(secrets.extras)}"

[info]
pubkey = "${owner.pk}"

[groups]
enabled = true

[push]
enabled = true
`,
  );
  // Both schemas make the same table prefix; the file sorted first wins.
  for (const [file, host, schema] of [
    ['a-one.toml', 'one-a.test', 'Relay One'],
    ['b-one.toml', 'one-b.test', 'relay-one'],
  ]) {
    s.writeTenant(
      file,
      `host = "${host}"\nschema = "${schema}"\nsecret = "${hex(generateSecretKey())}"\n\n[info]\npubkey = "${owner.pk}"\n`,
    );
  }
  await s.start();
  for (const f of ['policy', 'strip', 'extras', 'a-one']) await s.waitForLog(new RegExp(`: Loaded ${f}\\.toml$`));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

// Connects to host and, given a key, authenticates with it.
const connect = (host, who) => s.login(host, who?.sk);

// Sends EVENT and gives back [accepted, reason].
const publish = (c, ev) => c.publish(ev);

let seq = 0;

// Runs one REQ to its end: the events and the closing frame (EOSE or CLOSED).
// With live set, an EOSE leaves the subscription open and its id is returned.
async function query(c, filters, { live = false } = {}) {
  const id = `sub${++seq}`;
  c.send(['REQ', id, ...[filters].flat()]);
  const events = [];
  for (;;) {
    const { msg, raw } = await c.next((m) => Array.isArray(m) && m[1] === id && ['EVENT', 'EOSE', 'CLOSED'].includes(m[0]));
    if (msg[0] === 'EVENT') {
      events.push(msg[2]);
      continue;
    }
    if (msg[0] === 'EOSE' && !live) c.send(['CLOSE', id]);
    return { id, events, end: msg, raw };
  }
}

const liveEvent = (c, subId, pred) => c.next((m) => m[0] === 'EVENT' && m[1] === subId && pred(m[2])).then((r) => r.msg[2]);
const tagValue = (ev, name) => ev.tags.find((t) => t[0] === name && t.length >= 2)?.[1];
const members = async (c) => {
  const { events } = await query(c, { kinds: [13534] });
  assert.equal(events.length, 1);
  return events[0].tags.filter((t) => t[0] === 'member').map((t) => t[1]);
};

async function inviteCode(c, who) {
  const { events, end } = await query(c, { kinds: [28935] });
  assert.equal(end[0], 'EOSE');
  assert.equal(events.length, 1);
  const [inv] = events;
  assert.equal(inv.kind, 28935);
  assert.equal(inv.pubkey, selfOf('policy'));
  assert.ok(verifyEvent(inv));
  assert.deepEqual(inv.tags.map((t) => t[0]), ['claim', 'p']);
  assert.match(tagValue(inv, 'claim'), /^[0-9a-z]{8}$/);
  assert.equal(tagValue(inv, 'p'), who.pk);
  return inv;
}

const joinRequest = (who, tags) => sign({ kind: 28934, tags: [['-'], ...tags] }, who.sk);

test('an unauthenticated connection is challenged and may neither read nor write', async () => {
  const c = await connect('policy.test');
  assert.match(c.challenge, /^[0-9a-f]{16}$/);

  const { raw } = await query(c, { kinds: [1] });
  assert.match(raw, /^\["CLOSED","sub\d+","auth-required: authentication is required for access"\]\n$/);
  // The refusal comes with a fresh challenge.
  assert.deepEqual((await c.label('AUTH')).msg, ['AUTH', c.challenge]);

  const ev = sign({ kind: 1, content: 'hello' }, owner.sk);
  assert.deepEqual(await publish(c, ev), [false, AUTH_REQUIRED]);
  c.close();
});

test('an authenticated stranger is refused as a non-member', async () => {
  const stranger = person();
  const c = await connect('policy.test', stranger);
  assert.deepEqual((await query(c, { kinds: [1] })).end.slice(2), [NOT_MEMBER]);
  // Invitations are asked for through a REQ, which a stranger cannot send.
  assert.deepEqual((await query(c, { kinds: [28935] })).end.slice(2), [NOT_MEMBER]);
  for (const ev of [
    sign({ kind: 1, content: 'let me in' }, stranger.sk),
    sign({ kind: 28936, tags: [['-']] }, stranger.sk),
    sign({ kind: 30078, tags: [['d', 'myapp']] }, stranger.sk),
  ]) {
    assert.deepEqual(await publish(c, ev), [false, NOT_MEMBER], `kind ${ev.kind}`);
  }
  c.close();
});

test('a role holder is a member and cannot publish for someone else', async () => {
  const c = await connect('policy.test', writer);
  assert.equal((await query(c, { kinds: [1] })).end[0], 'EOSE');
  const forged = sign({ kind: 1, content: 'by the owner?' }, owner.sk);
  assert.deepEqual(await publish(c, forged), [false, 'restricted: you cannot publish events on behalf of others']);
  const own = sign({ kind: 1, content: 'by the writer' }, writer.sk);
  assert.deepEqual(await publish(c, own), [true, '']);
  c.close();
});

test('a member obtains one lasting invitation; a stranger joins with its code', async () => {
  const w = await connect('policy.test', writer);
  const invite = await inviteCode(w, writer);
  // Asked again, on this and on a new connection: the same invitation.
  assert.equal((await inviteCode(w, writer)).id, invite.id);
  const w2 = await connect('policy.test', writer);
  assert.equal((await inviteCode(w2, writer)).id, invite.id);
  w2.close();
  const code = tagValue(invite, 'claim');

  const o = await connect('policy.test', owner);
  const ownerInvite = await inviteCode(o, owner);
  assert.notEqual(ownerInvite.id, invite.id);
  const notices = (await query(o, { kinds: [8000, 13534], since: now() }, { live: true })).id;

  const stranger = person();
  const c = await connect('policy.test', stranger);
  const refusals = [
    [[], 'invalid: no claim tag'],
    [[['claim']], 'invalid: no claim tag'],
    [[['claim', 'zzzzzzzz']], 'invalid: failed to validate invite code'],
    [[['claim', code.slice(0, 7)]], 'invalid: failed to validate invite code'],
    [[['claim', code + ' ']], 'invalid: failed to validate invite code'],
  ];
  for (const [tags, reason] of refusals) {
    assert.deepEqual(await publish(c, joinRequest(stranger, tags)), [false, reason], JSON.stringify(tags));
  }
  // Someone else's join request is protected, so it fails before the policy.
  assert.deepEqual(await publish(c, joinRequest(person(), [['claim', code]])), [
    false,
    'blocked: must be published by event author',
  ]);
  assert.deepEqual((await query(c, { kinds: [1] })).end.slice(2), [NOT_MEMBER]);

  assert.deepEqual(await publish(c, joinRequest(stranger, [['claim', code]])), [true, 'handled internally']);
  const added = await liveEvent(o, notices, (e) => e.kind === 8000);
  assert.deepEqual(added.tags, [['-'], ['p', stranger.pk]]);
  assert.equal(added.pubkey, selfOf('policy'));
  const list = await liveEvent(o, notices, (e) => e.kind === 13534 && e.tags.some((t) => t[1] === stranger.pk));
  assert.equal(list.pubkey, selfOf('policy'));
  assert.ok(verifyEvent(list));

  assert.equal((await query(c, { kinds: [1] })).end[0], 'EOSE');
  const mine = sign({ kind: 1, content: 'I am in' }, stranger.sk);
  assert.deepEqual(await publish(c, mine), [true, '']);
  const listed = await members(c);
  assert.deepEqual(listed.slice(0, 3), [selfOf('policy'), owner.pk, writer.pk]);
  assert.ok(listed.includes(stranger.pk));
  // A member's join request needs no claim; as a member the stranger may now invite too.
  assert.deepEqual(await publish(c, joinRequest(stranger, [])), [true, 'handled internally']);
  await inviteCode(c, stranger);

  // The code is not used up.
  const second = person();
  const c2 = await connect('policy.test', second);
  assert.deepEqual(await publish(c2, joinRequest(second, [['claim', code]])), [true, 'handled internally']);
  assert.equal((await query(c2, { kinds: [1] })).end[0], 'EOSE');

  // Leaving: a kind 8001 notice, the list without the key, no more reading.
  const leave = sign({ kind: 28936, tags: [['-']] }, second.sk);
  const removals = (await query(o, { kinds: [8001], since: now() }, { live: true })).id;
  assert.deepEqual(await publish(c2, leave), [true, 'handled internally']);
  const removed = await liveEvent(o, removals, () => true);
  assert.deepEqual(removed.tags, [['-'], ['p', second.pk]]);
  assert.deepEqual((await query(c2, { kinds: [1] })).end.slice(2), [NOT_MEMBER]);
  const after = await members(o);
  assert.ok(!after.includes(second.pk));
  assert.ok(after.includes(stranger.pk));
  for (const x of [w, o, c, c2]) x.close();
});

test('join, leave, invitation and push events are never served, stored or live', async () => {
  const o = await connect('policy.test', owner);
  const w = await connect('policy.test', writer);
  const ownerInvite = await inviteCode(o, owner);
  const hidden = [28934, 28935, 28936, 30390];
  const live = (await query(w, { kinds: [...hidden, 1] }, { live: true })).id;

  // A push subscription is stored (it is addressable) but stays unreadable.
  const push = sign(
    {
      kind: 30390,
      tags: [
        ['d', 'phone'],
        ['relay', 'wss://policy.test/'],
        ['filter', '{"kinds":[1]}'],
        ['callback', 'https://push.invalid/cb'],
      ],
    },
    writer.sk,
  );
  assert.deepEqual(await publish(w, push), [true, '']);
  const joinAgain = joinRequest(owner, []);
  assert.deepEqual(await publish(o, joinAgain), [true, 'handled internally']);
  const marker = sign({ kind: 1, content: 'marker' }, owner.sk);
  assert.deepEqual(await publish(o, marker), [true, '']);
  await liveEvent(w, live, (e) => e.id === marker.id);
  assert.ok(!w.frames.some((f) => f.includes(push.id) || f.includes(joinAgain.id)), w.frames.join(''));

  // Only the writer's own invitation comes back, never the owner's, and
  // nothing of the hidden kinds through a filter without kinds.
  const { events } = await query(w, { kinds: hidden });
  assert.deepEqual(
    events.map((e) => [e.kind, tagValue(e, 'p')]),
    [[28935, writer.pk]],
  );
  const byId = await query(w, { ids: [ownerInvite.id, push.id] });
  assert.deepEqual(byId.events, []);
  const byAuthor = await query(w, { authors: [writer.pk, selfOf('policy')] });
  assert.ok(byAuthor.events.length > 0);
  assert.ok(!byAuthor.events.some((e) => hidden.includes(e.kind)), JSON.stringify(byAuthor.events.map((e) => e.kind)));
  o.close();
  w.close();
});

test('recipient kinds addressed to a member need no authentication', async () => {
  const c = await connect('policy.test');
  const sender = person(); // a stranger signs
  const stranger = person().pk;
  const cases = [
    [1059, [['p', writer.pk]], [true, '']],
    [9735, [['p', owner.pk], ['e', '0'.repeat(64)]], [true, '']],
    [1059, [['p', stranger], ['p', writer.pk]], [false, AUTH_REQUIRED]],
    [1059, [['p', 'not a key'], ['p', writer.pk]], [false, AUTH_REQUIRED]],
    [1059, [['p']], [false, AUTH_REQUIRED]],
    [1, [['p', writer.pk]], [false, AUTH_REQUIRED]],
  ];
  const accepted = [];
  for (const [kind, tags, want] of cases) {
    const ev = sign({ kind, tags, content: 'sealed' }, sender.sk);
    assert.deepEqual(await publish(c, ev), want, JSON.stringify([kind, tags]));
    if (want[0]) accepted.push(ev.id);
  }
  c.close();
  const w = await connect('policy.test', writer);
  const { events } = await query(w, { ids: accepted });
  assert.deepEqual(events.map((e) => e.id).sort(), [...accepted].sort());
  w.close();
});

test("a member cannot write the relay's own kinds", async () => {
  const c = await connect('policy.test', writer);
  const victim = sign({ kind: 1, content: 'not banned' }, owner.sk);
  const cases = [
    [30078, [['d', 'pylon/banned_pubkeys']], [false, NOT_ACCEPTED]],
    [30078, [['d', 'pylon/banned_events']], [false, NOT_ACCEPTED]],
    [30078, [['d', 'pylon/anything']], [false, NOT_ACCEPTED]],
    // The ban lists are found by their "d" tag wherever it stands, so a
    // later "d" tag must not smuggle in a list of the writer's making.
    [30078, [['d', 'myapp'], ['d', 'pylon/banned_events'], ['event', victim.id, '']], [false, NOT_ACCEPTED]],
    [30078, [['d', ''], ['d', 'pylon/banned_pubkeys'], ['banned', owner.pk, '']], [false, NOT_ACCEPTED]],
    [30078, [['d', 'myapp/pylon/settings']], [true, '']],
    [8000, [['-'], ['p', writer.pk]], [false, NOT_ACCEPTED]],
    [8001, [['-'], ['p', writer.pk]], [false, NOT_ACCEPTED]],
    [13534, [['-'], ['member', writer.pk]], [false, NOT_ACCEPTED]],
  ];
  for (const [kind, tags, want] of cases) {
    assert.deepEqual(await publish(c, sign({ kind, tags }, writer.sk)), want, JSON.stringify([kind, tags]));
  }
  const { events } = await query(c, { kinds: [30078], authors: [writer.pk] });
  assert.deepEqual(events.map((e) => tagValue(e, 'd')), ['myapp/pylon/settings']);
  const o = await connect('policy.test', owner);
  assert.deepEqual(await publish(o, victim), [true, '']);
  o.close();
  // The members list is still the relay's own.
  const list = (await query(c, { kinds: [13534] })).events[0];
  assert.equal(list.pubkey, selfOf('policy'));
  c.close();
});

test('COUNT is refused as unsupported', async () => {
  const c = await connect('policy.test', owner);
  c.send(['COUNT', 'n', { kinds: [1] }]);
  assert.equal((await c.label('CLOSED')).raw, '["CLOSED","n","unsupported: this relay does not support NIP-45"]\n');
  c.close();
});

test('with strip_signatures only keys that can manage get real signatures, stored and live', async () => {
  const readers = [
    ['writer', writer, false],
    ['owner', owner, true],
    ['manager', manager, true],
  ];
  const conns = [];
  for (const [name, who, real] of readers) {
    const c = await connect('strip.test', who);
    conns.push([c, name, real, (await query(c, { kinds: [1] }, { live: true })).id]);
  }
  const post = sign({ kind: 1, content: 'signed by the owner' }, owner.sk);
  assert.deepEqual(await publish(conns[1][0], post), [true, '']);
  // No "member" role here, so the writer may not invite.
  assert.deepEqual((await query(conns[0][0], { kinds: [28935] })).events, []);

  for (const [c, name, real, live] of conns) {
    const got = [await liveEvent(c, live, (e) => e.id === post.id), ...(await query(c, { ids: [post.id] })).events];
    assert.equal(got.length, 2);
    for (const [i, ev] of got.entries()) {
      const where = `${i ? 'stored' : 'live'} for the ${name}`;
      const { sig, ...rest } = ev;
      const { sig: realSig, ...want } = JSON.parse(JSON.stringify(post));
      assert.deepEqual(rest, want, where);
      if (real) assert.equal(sig, realSig, where);
      else assert.ok(sig === undefined || sig === ZERO_SIG, `${where}: ${sig}`);
    }
    c.close();
  }
});

test('the information document describes the tenant', async () => {
  const nip11 = async (host) => {
    const res = await s.request(host, { headers: { accept: 'application/nostr+json' } });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/nostr+json');
    return JSON.parse(res.body);
  };
  const doc = await nip11('policy.test');
  assert.equal(doc.name, 'Policy Relay');
  assert.equal(doc.description, 'members only');
  assert.equal(doc.pubkey, owner.pk);
  assert.equal(doc.self, selfOf('policy'));
  assert.equal(doc.icon, 'https://policy.test/static/icon.svg');
  assert.equal(doc.version, 'v0.1.0');
  // Integers only, search last; reconciliation also as "negentropy": 1.
  assert.deepEqual(doc.supported_nips, [1, 11, 42, 70, 86, 43, 40, 9, 77, 50]);
  assert.equal(doc.negentropy, 1);
  assert.equal(doc.push_nip, undefined);

  // Push is no integer NIP: it has a field of its own.
  const extras = await nip11('extras.test');
  assert.equal(extras.self, selfOf('extras'));
  assert.deepEqual(extras.supported_nips, [1, 11, 42, 70, 86, 43, 40, 29, 9, 77, 50]);
  assert.equal(extras.push_nip, '9a');
  assert.equal(extras.negentropy, 1);
});

test('a second file with the same table prefix is refused; the first keeps working', async () => {
  const line = s.lines.find((l) => l.includes('Failed to make instance for b-one.toml'));
  assert.ok(line, s.lines.join('\n'));
  assert.match(line, / registry\.cpp:\d+: Failed to make instance for b-one\.toml: schema "relay-one" gives the table prefix "relay-one", already used by a-one\.toml$/);
  assert.ok(!s.lines.some((l) => l.endsWith(': Loaded b-one.toml')));
  assert.equal((await s.request('one-b.test', { headers: { accept: 'application/nostr+json' } })).status, 404);

  const c = await connect('one-a.test', owner);
  const ev = sign({ kind: 1, content: 'first tenant' }, owner.sk);
  assert.deepEqual(await publish(c, ev), [true, '']);
  assert.deepEqual((await query(c, { ids: [ev.id] })).events.map((e) => e.id), [ev.id]);
  c.close();
});

test("a tenant's events stay on that tenant", async () => {
  const here = await connect('policy.test', owner);
  const there = await connect('strip.test', owner);
  const live = (await query(there, { kinds: [1] }, { live: true })).id;
  const ev = sign({ kind: 1, content: 'policy only' }, owner.sk);
  assert.deepEqual(await publish(here, ev), [true, '']);
  const marker = sign({ kind: 1, content: 'strip marker' }, owner.sk);
  assert.deepEqual(await publish(there, marker), [true, '']);
  await liveEvent(there, live, (e) => e.id === marker.id);
  assert.ok(!there.frames.some((f) => f.includes(ev.id)));
  assert.deepEqual((await query(there, { ids: [ev.id] })).events, []);
  assert.deepEqual((await query(here, { ids: [ev.id] })).events.map((e) => e.id), [ev.id]);
  here.close();
  there.close();
});

test('the home page and its files are served, and nothing beside them', async () => {
  const cases = [
    ['/', 200, fs.readFileSync('templates/index.html', 'utf8')],
    ['/static/style.css', 200, fs.readFileSync('static/style.css', 'utf8')],
    ['/static/../templates/index.html', 404],
    ['/static/%2e%2e/templates/index.html', 404],
    ['/static/missing.css', 404],
    ['/index.html', 404],
  ];
  for (const [p, status, body] of cases) {
    const res = await s.request('policy.test', { path: p });
    assert.equal(res.status, status, p);
    if (body !== undefined) assert.equal(res.body, body, p);
  }
});

test('each connection that ends leaves one line: address, host, duration and the key prefix only', async () => {
  const from = s.lines.length;
  const c = await connect('policy.test', owner);
  c.close();
  const anon = await connect('policy.test');
  anon.close();
  const line = (re) => s.waitForLog(re, { from });
  await line(new RegExp(`^\\[hearth-relay\\] .* connection from 127\\.0\\.0\\.1 to policy\\.test closed after \\d+\\.\\d s, key ${owner.pk.slice(0, 8)}$`));
  await line(/^\[hearth-relay\] .* connection from 127\.0\.0\.1 to policy\.test closed after \d+\.\d s, not logged in$/);
  assert.ok(!s.lines.slice(from).some((l) => l.includes(owner.pk.slice(8))), 'the whole key was logged');
});
