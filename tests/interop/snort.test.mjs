// @snort/system's feature detection against a tenant, through NostrSystem as
// an app uses it: a search goes only to a relay whose document lists 50,
// and a sync uses NIP-77 only when the document carries "negentropy": 1
// (without it snort falls back to plain queries).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { register } from 'node:module';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { now, startLocalTenant } from '../e2e/lib.mjs';

register('./extensionless.mjs', import.meta.url);
const { NostrSystem, RequestBuilder } = await import('@snort/system');

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const note = (content, tags = []) => finalizeEvent({ kind: 1, created_at: now(), tags, content }, ownerSk);
const plain = (ev) => JSON.parse(JSON.stringify(ev));

let s;
let url;
before(async () => {
  ({ s, url } = await startLocalTenant('snort', owner));
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
  // The systems keep timers of their own running; once they are all that
  // is left, end with the results as they are.
  setTimeout(() => process.exit(), 1000).unref();
});

// Stores events through a plain connection of the owner's.
async function store(...events) {
  const c = await s.ws(new URL(url).host);
  assert.equal((await c.login(`${url}/`, ownerSk))[2], true);
  for (const ev of events) assert.deepEqual(await c.publish(ev), [true, '']);
  c.close();
}

// A system signed in to the tenant, whose cache holds `cached` (the events
// the app has already), with every frame it sends recorded.
async function connect(cached = []) {
  const system = new NostrSystem({
    cachingRelay: { event: async () => ({ ok: true }), query: async () => cached.map(plain), delete: async () => [] },
  });
  system.on('auth', (challenge, relay, cb) =>
    cb(finalizeEvent({ kind: 22242, created_at: now(), tags: [['relay', relay], ['challenge', challenge]], content: '' }, ownerSk)),
  );
  await system.Init();
  // snort answers a login challenge only once it has asked for something
  // private (gift wraps, messages); the tenant challenges at once, so the
  // app's inbox request goes out as the socket opens.
  system.pool.on('connected', (address) =>
    system.pool.getConnection(address)?.request(['REQ', 'inbox', { kinds: [1059], '#p': [owner] }]),
  );
  await system.ConnectToRelay(url, { read: true, write: true });
  const [, conn] = [...system.pool].find(([address]) => address.startsWith(url));
  await conn.infoReady;
  const sent = [];
  const send = conn.Socket.send.bind(conn.Socket);
  conn.Socket.send = (data) => {
    sent.push(JSON.parse(data));
    send(data);
  };
  for (let i = 0; i < 200 && !conn.Authed; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(conn.Authed, true, 'signed in');
  return { system, conn, sent };
}

// Runs a live query until its feed holds `want` events (or a second has
// passed) and gives back their ids.
async function feedOf(system, rb, want) {
  rb.withOptions({ leaveOpen: true });
  const q = system.Query(rb);
  q.start();
  for (let i = 0; i < 100 && q.snapshot.length < want; i++) await new Promise((r) => setTimeout(r, 10));
  const ids = q.snapshot.map((e) => e.id).sort();
  q.cancel();
  return ids;
}

test('snort reads search and NIP-77 support from the document', async () => {
  const { system, conn } = await connect();
  assert.equal(conn.supportsNip(50), true);
  assert.equal(conn.supportsNip(77), true);
  assert.equal(conn.info.negentropy, 1);
  system.DisconnectRelay(url);
});

test('snort sends a search to the tenant, which answers it', async () => {
  const fox = note('the quick brown fox', [['t', 'snort-search']]);
  await store(fox, note('a slow green turtle', [['t', 'snort-search']]));
  const { system, sent } = await connect();
  const rb = new RequestBuilder('search');
  rb.withFilter().kinds([1]).tag('t', ['snort-search']).search('fox');
  assert.deepEqual(await feedOf(system, rb, 1), [fox.id]);
  assert.ok(sent.some((m) => m[0] === 'REQ' && m[2]?.search === 'fox'), JSON.stringify(sent));
  system.DisconnectRelay(url);
});

test('snort syncs by NIP-77 and fetches only what its cache lacks', async () => {
  const events = [1, 2, 3, 4].map((i) => note(`sync ${i}`, [['t', 'snort-sync']]));
  await store(...events);
  const { system, sent } = await connect(events.slice(0, 2));
  const rb = new RequestBuilder('sync');
  rb.withOptions({ useSyncModule: true });
  rb.withFilter().kinds([1]).tag('t', ['snort-sync']);
  assert.deepEqual(await feedOf(system, rb, 4), events.map((e) => e.id).sort());
  const opened = sent.filter((m) => m[0] === 'NEG-OPEN');
  assert.equal(opened.length, 1, JSON.stringify(sent.map((m) => m[0])));
  // After reconciling, it asks for the two it lacked by id.
  const asked = sent.filter((m) => m[0] === 'REQ' && m[2]?.ids).flatMap((m) => m[2].ids);
  assert.deepEqual(asked.sort(), events.slice(2).map((e) => e.id).sort());
  system.DisconnectRelay(url);
});
