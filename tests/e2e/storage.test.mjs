// Storage through the real server, as the tenant's owner: deletion requests,
// replacement, the store's filter rules, search, restarts and crash safety
// of accepted events.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { generateSecretKey, getPublicKey, verifyEvent } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, Server, hex, now, signAs, sqliteOnly, tenantToml, tempDir, sleep } from './lib.mjs';

const HOST = 'store.test';
const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const friendSk = generateSecretKey();
const friend = getPublicKey(friendSk);
const toml = tenantToml({
  host: HOST,
  schema: 'store',
  secret: hex(generateSecretKey()),
  owner,
  extra: `\n[roles.friend]\npubkeys = ["${friend}"]\n`,
});

const base = now() - 100000;
const sign = signAs(ownerSk);
const randomId = () => crypto.randomBytes(32).toString('hex');

const servers = [];
// A server on `root`, with the tenant file written when the root is new.
async function startServer(root = tempDir(), env = {}) {
  const s = new Server({ root, env });
  servers.push(s);
  if (!fs.existsSync(s.config)) s.writeTenant('store.toml', toml);
  await s.start();
  await s.waitForLog(/: Loaded store\.toml$/);
  return s;
}

let server;
let c;
before(async () => {
  server = await startServer();
  c = await server.login(HOST, ownerSk);
});
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

async function stored(ev) {
  return (await c.ids({ ids: [ev.id] })).length === 1;
}

test('a deletion of an own event removes it and is itself stored', async () => {
  const note = sign({ kind: 1, content: 'to be deleted' });
  assert.deepEqual(await c.publish(note), [true, '']);
  const del = sign({ kind: 5, tags: [['e', note.id]] });
  assert.deepEqual(await c.publish(del), [true, '']);
  assert.equal(await stored(note), false);
  assert.equal(await stored(del), true);
});

test('one connection\'s messages take effect in the order sent, OKs not awaited', async () => {
  const t = 'order' + Math.random();
  const kept = sign({ kind: 1, content: 'kept', tags: [['t', t]] });
  const gone = sign({ kind: 1, content: 'gone', tags: [['t', t]] });
  const forged = { ...sign({ kind: 1, content: 'forged', tags: [['t', t]] }), sig: 'ab'.repeat(64) };
  const del = sign({ kind: 5, tags: [['e', gone.id]] });
  // Sent back to back: the events ahead of the deletion are stored while
  // the next ones are checked, yet the deletion finds the event before it,
  // the REQ behind them sees both results, and the OKs (a refusal and a
  // repeat among them) come in the order sent.
  const order = [];
  const onOK = (data) => {
    const m = JSON.parse(data.toString('utf8'));
    if (m[0] === 'OK') order.push(m[1]);
  };
  c.ws.on('message', onOK);
  const sent = [kept, forged, gone, kept, del];
  const oks = sent.map((ev) => c.publish(ev));
  const seen = c.ids({ '#t': [t] });
  const answers = await Promise.all(oks);
  c.ws.off('message', onOK);
  assert.deepEqual(answers, [[true, ''], [false, 'invalid: signature is invalid'], [true, ''], [true, ''], [true, '']]);
  assert.deepEqual(order, sent.map((ev) => ev.id));
  assert.deepEqual(await seen, [kept.id]);
});

test('a connection quiet long enough to be set aside still hears and answers', async () => {
  const listener = await server.login(HOST, ownerSk);
  const t = 'quiet' + Math.random();
  const live = [];
  listener.ws.on('message', (d) => {
    const m = JSON.parse(d.toString('utf8'));
    if (m[0] === 'EVENT' && m[1] === 'live') live.push(m[2].id);
  });
  await new Promise((resolve) => {
    listener.ws.on('message', function eose(d) {
      if (JSON.parse(d.toString('utf8'))[0] === 'EOSE') resolve(listener.ws.off('message', eose));
    });
    listener.ws.send(JSON.stringify(['REQ', 'live', { '#t': [t] }]));
  });
  // Quiet for two sweeps of the pings (under 4 s), the server hands the
  // socket to its idle watch.
  await sleep(4200);
  const note = sign({ kind: 1, content: 'wake up', tags: [['t', t]] });
  assert.deepEqual(await c.publish(note), [true, '']);
  for (let i = 0; i < 100 && live.length === 0; i++) await sleep(20);
  assert.deepEqual(live, [note.id]);
  // Quiet again, its own request wakes it.
  await sleep(4200);
  assert.deepEqual(await listener.ids({ '#t': [t] }), [note.id]);
  listener.close();
});

test('deletions that cannot be carried out are refused but stored', async () => {
  const friendConn = await server.login(HOST, friendSk);
  const theirs = sign({ kind: 1, content: 'not yours' }, friendSk);
  assert.deepEqual(await friendConn.publish(theirs), [true, '']);
  friendConn.close();

  const first = sign({ kind: 1, content: 'named before the foreign one' });
  assert.deepEqual(await c.publish(first), [true, '']);
  const cases = [
    [[['e', randomId()]], 'blocked: nothing to delete'],
    [[['e', first.id], ['e', theirs.id]], 'blocked: you are not the author of this event'],
    [[['e', 'nothex']], /^invalid 'e' tag 'nothex': ./],
    [[['a', `30023:${'zz'.repeat(32)}:art`]], 'blocked: nothing to delete'],
    [[['a', `30023:${owner}`]], 'blocked: nothing to delete'],
    [[['a', `kind:${owner}:art`]], 'blocked: nothing to delete'],
  ];
  for (const [tags, reason] of cases) {
    const del = sign({ kind: 5, tags });
    const [ok, got] = await c.publish(del);
    assert.equal(ok, false, JSON.stringify(tags));
    if (typeof reason === 'string') assert.equal(got, reason);
    else assert.match(got, reason);
    assert.equal(await stored(del), true, `deletion ${JSON.stringify(tags)} is stored`);
  }
  // The tag before the foreign one was carried out; the foreign event stays.
  assert.equal(await stored(first), false);
  assert.equal(await stored(theirs), true);
});

test('an "a" deletion reaches the versions up to its own created_at', async () => {
  // [kind, tags of the version, d part of the address]
  const cases = [
    [30023, [['d', 'art']], 'art'],
    [30023, [], ''], // no "d" tag is the address with d ""
    [10002, [], ''],
  ];
  for (const [kind, tags, d] of cases) {
    const t = now();
    const version = sign({ kind, created_at: t, tags, content: `version ${d}` });
    assert.deepEqual(await c.publish(version), [true, '']);
    const address = `${kind}:${owner}:${d}`;

    const early = sign({ kind: 5, created_at: t - 5, tags: [['a', address]] });
    assert.deepEqual(await c.publish(early), [false, 'blocked: nothing to delete'], address);
    assert.equal(await stored(version), true, address);

    const onTime = sign({ kind: 5, created_at: t, tags: [['a', address]] });
    assert.deepEqual(await c.publish(onTime), [true, ''], address);
    assert.equal(await stored(version), false, address);
  }
});

test('replaceable and addressable events keep only the newest version', async () => {
  const t = now();
  // [kind, tags of the first version, tags of the later versions]
  const cases = [
    [0, [], []],
    [3, [], []],
    [10002, [], []],
    [30023, [['d', 'x']], [['d', 'x']]],
    [30023, [], [['d', '']]], // no "d" tag counts as d ""
  ];
  const kept = [];
  for (const [kind, tagsA, tagsB] of cases) {
    const name = `${kind} ${JSON.stringify(tagsA)}`;
    const older = sign({ kind, created_at: t - 10, tags: tagsA, content: 'older' });
    const newer = sign({ kind, created_at: t, tags: tagsB, content: 'newer' });
    const oldest = sign({ kind, created_at: t - 20, tags: tagsA, content: 'oldest, sent last' });
    for (const ev of [older, newer, oldest]) assert.deepEqual(await c.publish(ev), [true, ''], name);
    assert.deepEqual(await c.ids({ ids: [older.id, newer.id, oldest.id] }), [newer.id], name);
    kept.push(newer.id);
  }
  // The two addresses of kind 30023 do not replace each other.
  const articles = await c.ids({ kinds: [30023], authors: [owner], since: t - 30 });
  assert.deepEqual(articles.sort(), kept.slice(3).sort());
});

test('empty lists match nothing; long tag names restrict', async () => {
  const a = sign({ kind: 1, tags: [['emoji', 'a', 'https://x.test/a.png']], content: 'emoji a' });
  const b = sign({ kind: 1, tags: [['emoji', 'b', 'https://x.test/b.png']], content: 'emoji b' });
  for (const ev of [a, b]) assert.deepEqual(await c.publish(ev), [true, '']);

  for (const filter of [{ ids: [] }, { authors: [] }, { kinds: [] }, { '#e': [] }]) {
    assert.deepEqual(await c.query({ ...filter, limit: 10 }), [], JSON.stringify(filter));
  }
  assert.deepEqual(await c.ids({ '#emoji': ['a'], authors: [owner] }), [a.id]);
});

test('limit counts matching events only', async () => {
  const match = [1, 2, 3].map((i) => sign({ kind: 1, created_at: base + i, tags: [['t', 'lim']], content: `m${i}` }));
  const other = [4, 5, 6].map((i) => sign({ kind: 1, created_at: base + i, tags: [['t', 'other']], content: `o${i}` }));
  for (const ev of [...match, ...other]) assert.deepEqual(await c.publish(ev), [true, '']);
  assert.deepEqual(await c.ids({ '#t': ['lim'], limit: 2 }), [match[2].id, match[1].id]);
});

test('events dated before 1970 are stored and served as given', async () => {
  const tagged = (created_at, content) => sign({ kind: 1, created_at, tags: [['t', 'epoch']], content });
  const lastYear = tagged(-365 * 86400, 'a year before the epoch');
  const oldest = tagged(-9007199254740991, 'as early as a client reads exactly');
  const recent = tagged(now(), 'after');
  for (const ev of [lastYear, oldest, recent]) assert.deepEqual(await c.publish(ev), [true, '']);

  // Back byte for byte, so each still checks under its own id.
  const got = await c.query({ '#t': ['epoch'] });
  assert.deepEqual(got, [recent, lastYear, oldest].map((ev) => JSON.parse(JSON.stringify(ev))));
  for (const ev of got) assert.ok(verifyEvent(ev), ev.id);

  // Negative bounds select among them.
  assert.deepEqual(await c.ids({ '#t': ['epoch'], until: -1 }), [lastYear.id, oldest.id]);
  assert.deepEqual(await c.ids({ '#t': ['epoch'], since: -400 * 86400, until: -1 }), [lastYear.id]);
});

// Pre-signed once: the cap test stores the first 1005, the crash test all.
const bulk = [];
function bulkEvents(n) {
  for (let i = bulk.length; i < n; i++)
    bulk.push(sign({ kind: 1, created_at: base - i, tags: [['t', 'bulk']], content: `bulk ${i}` }));
  return bulk.slice(0, n);
}

test('a limit above 1000 is lowered to 1000; no limit returns all', async () => {
  const events = bulkEvents(1005);
  const answers = await Promise.all(events.map((ev) => c.publish(ev)));
  assert.ok(answers.every(([ok]) => ok), JSON.stringify(answers.find(([ok]) => !ok)));

  const capped = await c.ids({ '#t': ['bulk'], limit: 5000 });
  assert.equal(capped.length, 1000);
  assert.deepEqual(capped, events.slice(0, 1000).map((e) => e.id), 'the 1000 newest, newest first');
  assert.equal((await c.ids({ '#t': ['bulk'] })).length, 1005);
});

test('search finds words; texts that are not valid queries still search', async () => {
  const fox = sign({ kind: 1, content: 'the quick brown fox' });
  const foo = sign({ kind: 1, content: 'foo bar baz' });
  for (const ev of [fox, foo]) assert.deepEqual(await c.publish(ev), [true, '']);
  const cases = [
    ['quick', [fox.id]],
    ['"foo', [foo.id]],
    ['foo-bar', [foo.id]],
    ['"', []],
  ];
  for (const [search, want] of cases) {
    assert.deepEqual(await c.ids({ search, authors: [owner], kinds: [1] }), want, search);
  }
});

test('expired events are neither taken in nor served, before any check deletes them', async () => {
  const stale = sign({ kind: 1, tags: [['expiration', String(now() - 3600)]], content: 'stale' });
  assert.deepEqual(await c.publish(stale), [false, 'invalid: event has expired']);
  assert.equal(await stored(stale), false);
  const soon = sign({ kind: 1, tags: [['expiration', String(now() + 2)]], content: 'soon' });
  assert.deepEqual(await c.publish(soon), [true, '']);
  assert.equal(await stored(soon), true);
  await sleep(3000);
  assert.equal(await stored(soon), false);
  // A first tag that is no number means no expiration.
  const never = sign({ kind: 1, tags: [['expiration', 'never'], ['expiration', '1']], content: 'never' });
  assert.deepEqual(await c.publish(never), [true, '']);
  assert.equal(await stored(never), true);
});

test('a rebuilt tenant deletes at once what expired while it was unloaded', { skip: sqliteOnly('reads the rows in DATA/db') }, async () => {
  const s = await startServer();
  const conn = await s.login(HOST, ownerSk);
  const soon = sign({ kind: 1, tags: [['expiration', String(now() + 2)]], content: 'gone by the reload' });
  const keep = sign({ kind: 1, content: 'stays' });
  for (const ev of [soon, keep]) assert.deepEqual(await conn.publish(ev), [true, '']);
  conn.close();
  const rows = () => {
    const r = spawnSync('sqlite3', [path.join(s.data, 'db'), `SELECT id FROM "store__events" WHERE id IN ('${soon.id}', '${keep.id}') ORDER BY id`], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.split('\n').filter(Boolean);
  };
  assert.deepEqual(rows(), [soon.id, keep.id].sort());

  const file = path.join(s.config, 'store.toml');
  const text = fs.readFileSync(file, 'utf8');
  const m = s.mark();
  fs.unlinkSync(file);
  await s.waitForLog(/: Unloaded store\.toml$/, { from: m });
  await sleep(3000);
  fs.writeFileSync(file, text);
  await s.waitForLog(/: Loaded store\.toml$/, { from: m });
  // The new build's first check runs at once, not an hour later.
  for (let i = 0; i < 100 && rows().length > 1; i++) await sleep(50);
  assert.deepEqual(rows(), [keep.id]);
});

test('events survive a restart', async () => {
  let s = await startServer();
  const { root } = s;
  let conn = await s.login(HOST, ownerSk);
  const events = [1, 2, 3].map((i) => sign({ kind: 1, created_at: base + i, content: `keep ${i}` }));
  for (const ev of events) assert.deepEqual(await conn.publish(ev), [true, '']);
  await s.stop('SIGTERM');

  s = await startServer(root);
  conn = await s.login(HOST, ownerSk);
  assert.deepEqual(await conn.ids({ authors: [owner], kinds: [1] }), events.map((e) => e.id).reverse());
  conn.close();
});

test('no event answered OK is lost when the server is killed mid-stream', async () => {
  const events = bulkEvents(2000);
  for (let round = 0; round < 3; round++) {
    // The last round trades the sync at each commit for a crash of the
    // process only, which it must survive all the same.
    const victim = await startServer(tempDir(), round === 2 ? { DURABILITY: 'relaxed' } : {});
    const conn = await victim.login(HOST, ownerSk);
    const accepted = [];
    let answered = 0;
    const killAt = 200 + Math.floor(Math.random() * 1600);
    conn.ws.on('message', (data) => {
      const m = JSON.parse(data.toString('utf8'));
      if (m[0] !== 'OK') return;
      if (m[2] === true) accepted.push(m[1]);
      if (++answered === killAt) victim.proc.kill('SIGKILL');
    });
    const closed = new Promise((resolve) => conn.ws.on('close', resolve));
    conn.ws.on('error', () => {});
    for (const ev of events) conn.ws.send(JSON.stringify(['EVENT', ev]));
    await victim.exited;
    await closed;
    assert.ok(accepted.length >= killAt, `round ${round}: only ${accepted.length} of ${answered} answers were OK true`);

    const s = await startServer(victim.root);
    const check = await s.login(HOST, ownerSk);
    const found = new Set();
    for (let i = 0; i < accepted.length; i += 500) {
      for (const id of await check.ids({ ids: accepted.slice(i, i + 500) })) found.add(id);
    }
    const lost = accepted.filter((id) => !found.has(id));
    assert.deepEqual(lost, [], `round ${round}: ${lost.length} of ${accepted.length} accepted events lost (kill at ${killAt})`);
    check.close();
    await s.stop('SIGKILL');
  }
});

test('a durability setting that does not parse stops the start', async () => {
  const root = tempDir();
  const dir = (n) => path.join(root, n);
  const proc = spawn(BIN, [], {
    env: { PATH: process.env.PATH, LISTEN: '127.0.0.1:', CONFIG: dir('config'), DATA: dir('data'), MEDIA: dir('media'), DURABILITY: 'normal' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (b) => (err += b));
  const code = await new Promise((r) => proc.on('exit', r));
  assert.equal(code, 1);
  assert.match(err, /main\.cpp:\d+: DURABILITY: "normal" is neither full nor relaxed\n$/);
  fs.rmSync(root, { recursive: true, force: true });
});
