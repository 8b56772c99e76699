// Two nodes on separate data folders serving the same tenant file pass
// live events to each other over one nats-server: once each, in order, and
// only for tenants a node has subscribers for. A node cut off from NATS
// closes its live subscriptions rather than leave them silently stale.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { finalizeEvent, generateSecretKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, hex, now, person, Server, startNats, tenantToml, tempDir } from './lib.mjs';

const INTERRUPTED = 'error: live events are interrupted, reconnect';
const H = 'cluster.test';
const owner = person();
const alice = person();
const bob = person();
const toml = tenantToml({
  host: H, schema: 'cluster', secret: hex(generateSecretKey()), owner: owner.pk,
  extra: `\n[roles.people]\npubkeys = ["${alice.pk}", "${bob.pk}"]\n`,
});

let nats, a, b;
before(async () => {
  nats = await startNats();
  a = new Server({ env: { NATS_URL: nats.url } });
  b = new Server({ env: { NATS_URL: ` ${nats.url} , ${nats.url}` } });
  for (const s of [a, b]) {
    s.writeTenant('cluster.toml', toml);
    await s.start();
    await s.waitForLog(/: Loaded cluster\.toml$/);
  }
});
after(async () => {
  for (const s of [a, b]) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
  await nats.stop();
});

const note = (who, content, kind = 1) => finalizeEvent({ kind, created_at: now(), tags: [], content }, who.sk);

// A connection of `who` on `node` with the live subscription `id`; the
// stored events before EOSE are dropped.
async function subscribe(node, who, id, filter) {
  const c = await node.login(H, who.sk);
  c.send(['REQ', id, filter]);
  await c.next((m) => m[0] === 'EOSE' && m[1] === id);
  c.frames.length = 0;
  return c;
}

// The contents of the EVENT frames `c` received under `id` until one with
// the content `last`.
async function contentsUntil(c, id, last) {
  const got = [];
  for (;;) {
    const { msg } = await c.next((m) => m[0] === 'EVENT' && m[1] === id, 10000);
    got.push(msg[2].content);
    if (msg[2].content === last) return got;
  }
}

async function ourSubjects() {
  return (await nats.subjects()).filter((s) => s.startsWith('pylon.events.'));
}

async function until(check, what) {
  for (let i = 0; i < 500; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail(`never: ${what}`);
}

test('a node takes a tenant subject only while the tenant has a live subscription there', async () => {
  assert.deepEqual(await ourSubjects(), []);
  const first = await subscribe(b, bob, 'one', { kinds: [1] });
  const second = await subscribe(b, alice, 'two', { kinds: [1] });
  // One subscription for the tenant however many listeners it has, on the
  // node that has them only.
  const subjects = await ourSubjects();
  assert.equal(subjects.length, 1, JSON.stringify(subjects));
  assert.match(subjects[0], /^pylon\.events\.[0-9a-f]{32}$/);
  first.send(['CLOSE', 'one']);
  second.close();
  await until(async () => (await ourSubjects()).length === 0, 'the subject let go');
  first.close();
});

test('events published on one node reach the other node once each, in order', async () => {
  const onB = await subscribe(b, bob, 'feed', { kinds: [1, 20001] });
  const onA = await subscribe(a, bob, 'feed', { kinds: [1, 20001] });
  const alicesA = await a.login(H, alice.sk);
  const sent = [];
  for (let i = 0; i < 20; i++) {
    const ev = note(alice, `n${i}`);
    assert.deepEqual(await alicesA.publish(ev), [true, '']);
    sent.push(ev.content);
  }
  // Ephemeral events cross too.
  assert.deepEqual(await alicesA.publish(note(alice, 'e', 20001)), [true, 'handled internally']);
  // An event the other way round, last: what follows the notes is only it.
  const bobsB = await b.login(H, bob.sk);
  assert.deepEqual(await bobsB.publish(note(bob, 'end')), [true, '']);

  for (const c of [onB, onA]) {
    const got = await contentsUntil(c, 'feed', 'end');
    assert.deepEqual(got.filter((x) => x !== 'e'), [...sent, 'end']);
    assert.equal(got.filter((x) => x === 'e').length, 1);
  }
  for (const c of [onB, onA, alicesA, bobsB]) c.close();
});

test('a NATS_URL that names no server ends the process at its start', async () => {
  const root = tempDir();
  const proc = spawn(BIN, [], {
    env: { PATH: process.env.PATH, LISTEN: '127.0.0.1:0', CONFIG: `${root}/c`, DATA: `${root}/d`, MEDIA: `${root}/m`, NATS_URL: `${nats.url},localhost:4222` },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (c) => (log += c));
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  assert.equal(code, 1, log);
  assert.match(log, /: NATS_URL: "localhost:4222" is not a nats:\/\/host:port URL\n$/);
});

test('a node cut off from NATS closes its live subscriptions, and serves live again once back', async () => {
  const onB = await subscribe(b, bob, 'feed', { kinds: [1] });
  const mark = b.mark();
  const markA = a.mark();
  await nats.stop();
  const { msg } = await onB.next((m) => m[0] === 'CLOSED' && m[1] === 'feed', 10000);
  assert.deepEqual(msg, ['CLOSED', 'feed', INTERRUPTED]);
  await b.waitForLog(/: NATS connection lost: live events from other nodes are interrupted$/, { from: mark });

  // Events are still taken; a new subscription gets its stored events and
  // then the same CLOSED, not a live feed that nothing reaches.
  const alicesA = await a.login(H, alice.sk);
  const during = note(alice, 'during');
  assert.deepEqual(await alicesA.publish(during), [true, '']);
  const again = await b.login(H, bob.sk);
  again.send(['REQ', 'again', { kinds: [1], authors: [bob.pk] }]);
  await again.next((m) => m[0] === 'EOSE' && m[1] === 'again');
  assert.deepEqual((await again.label('CLOSED')).msg, ['CLOSED', 'again', INTERRUPTED]);

  await nats.start();
  await b.waitForLog(/: NATS connected to nats:\/\/127\.0\.0\.1:\d+$/, { from: mark });
  await a.waitForLog(/: NATS connected to nats:\/\/127\.0\.0\.1:\d+$/, { from: markA });
  const live = await subscribe(b, bob, 'live', { kinds: [1], authors: [alice.pk] });
  assert.deepEqual(await alicesA.publish(note(alice, 'after')), [true, '']);
  assert.deepEqual(await contentsUntil(live, 'live', 'after'), ['after']);
  for (const c of [onB, alicesA, again, live]) c.close();
});
