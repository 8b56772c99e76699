// Push subscriptions against the real server: the refusals of subscription
// events, the exact notices a local callback server receives, who is and is
// not told, the failure counts that delete a subscription, a tenant's unload
// cutting its deliveries, without ALLOW_PRIVATE_NETWORK callbacks into this
// machine's own network refused without a connection, and a slow callback
// delaying no other.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, now, person, Server, sign, sleep } from './lib.mjs';

const exactly = (text) => new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [a-z_]+\\.cpp:\\d+: ${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

// A callback server on loopback: records every request, answers each path
// with the statuses planned for it in turn (the last one repeats), a
// redirect for {status, location}, or holds the answer when the plan says
// 'hang'.
async function callbackServer(hostname = '127.0.0.1') {
  const hits = [];
  const plans = new Map();
  const held = [];
  let connections = 0;
  let waiters = [];
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const hit = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8'), closed: false };
      req.socket.on('close', () => (hit.closed = true));
      hits.push(hit);
      waiters = waiters.filter((w) => !w());
      const plan = plans.get(req.url) || [200];
      const status = plan.length > 1 ? plan.shift() : plan[0];
      if (status === 'hang') {
        held.push(res);
        return;
      }
      if (typeof status === 'object') {
        res.writeHead(status.status, { location: status.location });
        res.end();
        return;
      }
      res.writeHead(status, { 'content-type': 'text/plain' });
      res.end('a body nobody reads');
    });
  });
  srv.on('connection', () => connections++);
  await new Promise((r) => srv.listen(0, hostname, r));
  const { port } = srv.address();
  return {
    port,
    hits,
    connections: () => connections,
    url: (p) => `http://${hostname}:${port}${p}`,
    plan: (p, statuses) => plans.set(p, [...statuses]),
    on: (p) => hits.filter((h) => h.path === p),
    // Resolves when `n` requests to path p have arrived.
    waitFor(p, n = 1, timeout = 8000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (this.on(p).length < n) return false;
          clearTimeout(timer);
          resolve(this.on(p));
          return true;
        };
        const timer = setTimeout(() => {
          waiters = waiters.filter((w) => w !== check);
          reject(new Error(`timed out waiting for ${n} on ${p}; got ${JSON.stringify(hits.map((h) => h.path))}`));
        }, timeout);
        if (!check()) waiters.push(check);
      });
    },
    close: () => {
      for (const r of held) r.destroy();
      srv.closeAllConnections();
      return new Promise((r) => srv.close(r));
    },
  };
}

const HOST = 'push.test';
const ADMIN = 'admin.test';
const RELAY = `wss://${HOST}/`;
const tenant = (secret) => `host = "${HOST}"
schema = "push"
secret = "${hex(secret)}"

[policy]
public_join = true

[push]
enabled = true
`;

const alice = person(); // the subscriber
const bob = person(); // the author
let s; // with ALLOW_PRIVATE_NETWORK=1
let cb;
let a; // alice's connection
let b; // bob's connection

const join = async (c, who) => assert.deepEqual(await c.publish(sign({ kind: 28934, tags: [['-']] }, who.sk)), [true, 'handled internally']);

let names = 0;
const subscription = (who, callback, { filters = ['{"kinds":[1]}'], extra = [], d = `sub${++names}` } = {}) =>
  sign({ kind: 30390, tags: [['d', d], ['relay', RELAY], ...filters.map((f) => ['filter', f]), ['callback', callback], ...extra] }, who.sk);

async function subscribe(c, who, callback, opts) {
  const ev = subscription(who, callback, opts);
  assert.deepEqual(await c.publish(ev), [true, '']);
  return ev;
}

async function note(content, tags = [], who = bob, c = b) {
  const ev = sign({ kind: 1, content, tags }, who.sk);
  assert.deepEqual(await c.publish(ev), [true, '']);
  return ev;
}

before(async () => {
  cb = await callbackServer();
  // The administrative host only for its metrics.
  s = new Server({ env: { ALLOW_PRIVATE_NETWORK: '1', API_HOST: ADMIN, API_WHITELIST: getPublicKey(generateSecretKey()) } });
  s.writeTenant('push.toml', tenant(generateSecretKey()));
  await s.start();
  await s.waitForLog(/: Loaded push\.toml$/);
  a = await s.login(HOST, alice.sk);
  b = await s.login(HOST, bob.sk);
  await join(a, alice);
  await join(b, bob);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
  await cb.close();
});

test('subscription events are refused with exact texts', async () => {
  const base = { d: ['d', 'x'], relay: ['relay', RELAY], filter: ['filter', '{"kinds":[1]}'], callback: ['callback', cb.url('/v')] };
  const cases = [
    [[base.relay, base.filter, base.callback], 'invalid: missing or empty d tag'],
    [[['d', ''], base.relay, base.filter, base.callback], 'invalid: missing or empty d tag'],
    [[base.d, ['relay', `wss://${HOST}`], base.filter, base.callback], "invalid: relay tag does not match this relay's URL"],
    [[base.d, ['relay', `wss://PUSH.test/`], base.filter, base.callback], "invalid: relay tag does not match this relay's URL"],
    [[base.d, base.relay, base.callback], 'invalid: at least one filter tag is required'],
    [[base.d, base.relay, ['filter'], base.callback], 'invalid: at least one filter tag is required'],
    [[base.d, base.relay, base.filter, ['filter', '{'], base.callback], /^invalid: filter tag contains invalid JSON: ./],
    [[base.d, base.relay, base.filter, ['ignore', '[1]'], base.callback], /^invalid: ignore tag contains invalid JSON: ./],
    [[base.d, base.relay, base.filter], 'invalid: missing callback tag'],
    [[base.d, base.relay, base.filter, base.callback, ['callback', cb.url('/w')]], 'invalid: too many callback tags'],
    [[base.d, base.relay, base.filter, ['callback', '']], 'invalid: empty callback tag'],
    [[base.d, base.relay, base.filter, ['callback', 'ftp://example.com/x']], 'invalid: callback must be a valid HTTP or HTTPS URL'],
    [[base.d, base.relay, base.filter, ['callback', 'example.com/x']], 'invalid: callback must be a valid HTTP or HTTPS URL'],
  ];
  for (const [tags, reason] of cases) {
    const [ok, msg] = await a.publish(sign({ kind: 30390, tags }, alice.sk));
    assert.equal(ok, false, JSON.stringify(tags));
    if (reason instanceof RegExp) assert.match(msg, reason, JSON.stringify(tags));
    else assert.equal(msg, reason, JSON.stringify(tags));
  }
});

test('an author may hold eleven subscriptions: the count is taken before storing', async () => {
  const carol = person();
  const c = await s.login(HOST, carol.sk);
  await join(c, carol);
  for (let i = 1; i <= 11; i++) await subscribe(c, carol, cb.url('/count'), { d: `n${i}`, filters: ['{"kinds":[7777]}'] });
  // With eleven stored, neither a new one nor a replacement passes.
  for (const d of ['n12', 'n1']) {
    const ev = subscription(carol, cb.url('/count'), { d });
    assert.deepEqual(await c.publish(ev), [false, 'invalid: too many subscriptions registered'], d);
  }
  c.close();
});

test('a notice is exactly id and relay, with the event only when include_event has a value', async () => {
  const plain = await subscribe(a, alice, cb.url('/plain'));
  const withEvent = await subscribe(a, alice, cb.url('/with'), { extra: [['include_event', 'true']] });
  const bare = await subscribe(a, alice, cb.url('/bare'), { extra: [['include_event']] });
  const ev = await note('hello <push> & "friends"\u2028');

  const [p] = await cb.waitFor('/plain');
  assert.equal(p.method, 'POST');
  assert.equal(p.headers['content-type'], 'application/json');
  assert.equal(p.body, `{"id":"${ev.id}","relay":"${RELAY}"}`);
  const [bareHit] = await cb.waitFor('/bare');
  assert.equal(bareHit.body, `{"id":"${ev.id}","relay":"${RELAY}"}`);
  const [w] = await cb.waitFor('/with');
  const parsed = JSON.parse(w.body);
  assert.deepEqual(Object.keys(parsed), ['id', 'relay', 'event']);
  assert.deepEqual(parsed, { id: ev.id, relay: RELAY, event: JSON.parse(JSON.stringify(ev)) });
  assert.ok(w.body.startsWith(`{"id":"${ev.id}","relay":"${RELAY}","event":{`), w.body);
  for (const sub of [plain, withEvent, bare]) assert.equal(cb.hits.filter((h) => h.body.includes(sub.id)).length, 0);
});

test('ephemeral events are told too, and a redirected notice arrives whole at its new address', async () => {
  cb.plan('/moved', [{ status: 307, location: '/moved-here' }]);
  cb.plan('/seeother', [{ status: 303, location: cb.url('/as-get') }]);
  await subscribe(a, alice, cb.url('/moved'), { filters: ['{"kinds":[20001]}'] });
  await subscribe(a, alice, cb.url('/seeother'), { filters: ['{"kinds":[20001]}'] });
  const ev = sign({ kind: 20001, content: 'passing by' }, bob.sk);
  assert.equal((await b.publish(ev))[0], true);
  const [moved] = await cb.waitFor('/moved');
  const [here] = await cb.waitFor('/moved-here');
  assert.equal(here.method, 'POST');
  assert.equal(here.body, moved.body);
  assert.equal(here.body, `{"id":"${ev.id}","relay":"${RELAY}"}`);
  const [asGet] = await cb.waitFor('/as-get');
  assert.equal(asGet.method, 'GET');
  assert.equal(asGet.body, '');
});

test('nobody hears of their own events, ignored matches, unreadable kinds; strangers and leavers hear nothing', async () => {
  const quiet = await subscribe(a, alice, cb.url('/quiet'), { filters: ['{"kinds":[1]}', '{}'], extra: [['ignore', '{"#t":["quiet"]}']] });
  void quiet;
  // A stranger may store a subscription, but is not a member.
  const stranger = person();
  const sc = await s.login(HOST, stranger.sk);
  assert.deepEqual(await sc.publish(subscription(stranger, cb.url('/stranger'), { filters: ['{}'] })), [true, '']);
  // A member who leaves hears nothing more.
  const dave = person();
  const dc = await s.login(HOST, dave.sk);
  await join(dc, dave);
  await subscribe(dc, dave, cb.url('/leaver'), { filters: ['{}'] });
  assert.deepEqual(await dc.publish(sign({ kind: 28936, tags: [['-']] }, dave.sk)), [true, 'handled internally']);
  // Bob's own subscription: none for his own events.
  const own = await subscribe(b, bob, cb.url('/own'), { filters: ['{}'] });

  const silent = [
    await note('ignored', [['t', 'quiet']]),
    sign({ kind: 28935, tags: [['claim', 'abcdefgh'], ['p', alice.pk]] }, bob.sk), // an invite is never told
  ];
  assert.equal((await b.publish(silent[1]))[0], true);
  const marker = await note('marker');
  await cb.waitFor('/quiet');
  await sleep(300);
  assert.deepEqual(cb.on('/quiet').map((h) => JSON.parse(h.body).id), [marker.id]);
  for (const p of ['/stranger', '/leaver', '/own']) assert.deepEqual(cb.on(p), [], p);
  // Gone again, so that it hears nothing of the tests after.
  assert.deepEqual(await b.publish(sign({ kind: 5, tags: [['e', own.id]] }, bob.sk)), [true, '']);
  sc.close();
  dc.close();
});

test('a 404 deletes at once; nine failures and a 200 keep the count at zero; the tenth failure deletes', async () => {
  cb.plan('/gone', [404]);
  cb.plan('/flaky', [500, 500, 500, 500, 500, 500, 500, 500, 500, 200, 500]);
  cb.plan('/down', [503]);
  const gone = await subscribe(a, alice, cb.url('/gone'), { filters: ['{"kinds":[1],"#t":["fail"]}'] });
  const flaky = await subscribe(a, alice, cb.url('/flaky'), { filters: ['{"kinds":[1],"#t":["fail"]}'] });
  const down = await subscribe(a, alice, cb.url('/down'), { filters: ['{"kinds":[1],"#t":["fail"]}'] });
  const m = s.mark();

  await note('first', [['t', 'fail']]);
  await cb.waitFor('/gone');
  await s.waitForLog(exactly(`Callback returned 404, deleting subscription ${gone.id}`), { from: m });

  // One at a time, so each delivery has ended before the next event.
  for (let i = 2; i <= 10; i++) {
    await note(`event ${i}`, [['t', 'fail']]);
    await cb.waitFor('/flaky', i);
    await cb.waitFor('/down', i);
  }
  await s.waitForLog(exactly(`Deleting subscription ${down.id} due to 10 consecutive failures`), { from: m });
  // An eleventh event: /flaky failed once since its 200 and is kept; /gone
  // and /down are gone.
  await note('eleventh', [['t', 'fail']]);
  await cb.waitFor('/flaky', 11);
  await sleep(300);
  assert.equal(cb.on('/gone').length, 1);
  assert.equal(cb.on('/down').length, 10);
  assert.ok(!s.lines.slice(m).some((l) => l.includes(flaky.id)), s.lines.slice(m).join('\n'));
});

test("a tenant's unload cuts its deliveries in flight and drops those waiting", async () => {
  const x = new Server({ env: { ALLOW_PRIVATE_NETWORK: '1' } });
  x.writeTenant('push.toml', tenant(generateSecretKey()));
  await x.start();
  await x.waitForLog(/: Loaded push\.toml$/);
  const xa = await x.login(HOST, alice.sk);
  const xb = await x.login(HOST, bob.sk);
  await join(xa, alice);
  await join(xb, bob);
  cb.plan('/hang', ['hang']);
  const ev = sign({ kind: 30390, tags: [['d', 'hang'], ['relay', RELAY], ['filter', '{"kinds":[1]}'], ['callback', cb.url('/hang')]] }, alice.sk);
  assert.deepEqual(await xa.publish(ev), [true, '']);
  assert.deepEqual(await xb.publish(sign({ kind: 1, content: 'held' }, bob.sk)), [true, '']);
  const [held] = await cb.waitFor('/hang');
  assert.equal(held.closed, false);

  const m = x.mark();
  fs.unlinkSync(path.join(x.config, 'push.toml'));
  await x.waitForLog(/: Unloaded push\.toml$/, { from: m });
  // Well within the ten seconds the delivery would otherwise wait.
  for (let i = 0; i < 40 && !held.closed; i++) await sleep(100);
  assert.equal(held.closed, true);
  await x.stop('SIGKILL');
  x.cleanup();
});

// The machine's own addresses in private or reserved ranges, if it has
// any: traffic to them stays on this machine.
function ownInternalAddresses() {
  const out = [];
  for (const i of Object.values(os.networkInterfaces()).flat()) {
    if (i.internal) continue;
    if (i.family === 'IPv4' && /^(10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.|192\.0\.2\.|100\.(6[4-9]|[7-9]\d|1[01]\d|12[0-7])\.)/.test(i.address)) out.push(i.address);
    if (i.family === 'IPv6' && /^f[cd]/i.test(i.address)) out.push(`[${i.address}]`);
  }
  return out;
}

test('without ALLOW_PRIVATE_NETWORK, callbacks into this machine are refused without a connection', async () => {
  const local = await callbackServer('::');
  const x = new Server();
  x.writeTenant('push.toml', tenant(generateSecretKey()));
  await x.start();
  await x.waitForLog(/: Loaded push\.toml$/);
  const xa = await x.login(HOST, alice.sk);
  const xb = await x.login(HOST, bob.sk);
  await join(xa, alice);
  await join(xb, bob);
  const port = local.port;
  const callbacks = [`http://127.0.0.1:${port}/a`, `http://localhost:${port}/b`, `http://[::ffff:127.0.0.1]:${port}/c`, `http://[::1]:${port}/d`];
  for (const own of ownInternalAddresses()) callbacks.push(`http://${own}:${port}/own`);
  const subs = [];
  for (const [i, url] of callbacks.entries()) {
    const ev = sign({ kind: 30390, tags: [['d', `p${i}`], ['relay', RELAY], ['filter', '{"kinds":[1]}'], ['callback', url]] }, alice.sk);
    assert.deepEqual(await xa.publish(ev), [true, ''], url);
    subs.push(ev);
  }
  const m = x.mark();
  // Each refusal counts as a failure: ten events delete every subscription.
  for (let i = 0; i < 10; i++) assert.deepEqual(await xb.publish(sign({ kind: 1, content: `try ${i}` }, bob.sk)), [true, '']);
  for (const sub of subs) await x.waitForLog(exactly(`Deleting subscription ${sub.id} due to 10 consecutive failures`), { from: m });
  assert.equal(local.connections(), 0);
  assert.deepEqual(local.hits, []);
  await x.stop('SIGKILL');
  x.cleanup();
  await local.close();
});

test('a private group message is told only to subscribers who may read it', async () => {
  const G = 'pg.test';
  const owner = person();
  s.writeTenant('pg.toml', `host = "${G}"
schema = "pg"
secret = "${hex(generateSecretKey())}"

[info]
pubkey = "${owner.pk}"

[policy]
public_join = true

[groups]
enabled = true

[push]
enabled = true
`);
  await s.waitForLog(/: Loaded pg\.toml$/);
  const o = await s.login(G, owner.sk);
  const inside = person();
  const outside = person();
  const ic = await s.login(G, inside.sk);
  const oc = await s.login(G, outside.sk);
  await join(ic, inside);
  await join(oc, outside);
  const ok = async (c, ev) => assert.deepEqual(await c.publish(ev), [true, ''], JSON.stringify(ev.tags));
  await ok(o, sign({ kind: 9007, tags: [['h', 'inner'], ['private']] }, owner.sk));
  await ok(o, sign({ kind: 9000, tags: [['h', 'inner'], ['p', inside.pk]] }, owner.sk));
  const sub = (who, p) =>
    sign({ kind: 30390, tags: [['d', 'groups'], ['relay', `wss://${G}/`], ['filter', '{"kinds":[9]}'], ['callback', cb.url(p)]] }, who.sk);
  await ok(ic, sub(inside, '/group-inside'));
  await ok(oc, sub(outside, '/group-outside'));

  const secret = sign({ kind: 9, tags: [['h', 'inner']], content: 'members only' }, owner.sk);
  await ok(o, secret);
  const told = await cb.waitFor('/group-inside');
  assert.deepEqual(told.map((h) => JSON.parse(h.body).id), [secret.id]);
  await sleep(300);
  assert.deepEqual(cb.on('/group-outside'), []);
  for (const c of [o, ic, oc]) c.close();
});

test('a slow callback holds up no other: every notice to a fast one arrives while the slow one waits', async () => {
  const slowOne = person();
  const fastOne = person();
  const sc = await s.login(HOST, slowOne.sk);
  const fc = await s.login(HOST, fastOne.sk);
  await join(sc, slowOne);
  await join(fc, fastOne);
  cb.plan('/slow', ['hang']);
  const filters = ['{"kinds":[1],"#t":["isolation"]}'];
  const slowSub = await subscribe(sc, slowOne, cb.url('/slow'), { filters });
  await subscribe(fc, fastOne, cb.url('/fast'), { filters });
  const m = s.mark();

  const ids = [];
  // Eight go out to the slow one, 1024 wait behind them, the rest find no
  // room.
  // The last 40 only once the fast one has all before them: notices still
  // waiting for it would take room the slow one's lane could grow into.
  // Alice writes them, so that the subscriptions of the tests before,
  // hers, hear nothing of them and take no room either.
  const isolated = (i) => note(`isolation ${i}`, [['t', 'isolation']], alice, a);
  for (let i = 0; i < 8 + 1024; i++) ids.push((await isolated(i)).id);
  await cb.waitFor('/fast', ids.length);
  for (let i = 0; i < 40; i++) ids.push((await isolated(8 + 1024 + i)).id);
  const fast = await cb.waitFor('/fast', ids.length);
  assert.deepEqual(fast.map((h) => JSON.parse(h.body).id).sort(), [...ids].sort());
  // The slow callback has its eight first notices, all still unanswered;
  // 1024 more wait for them and the other 40 were dropped and counted.
  const slow = cb.on('/slow');
  assert.deepEqual(
    slow.map((h) => [JSON.parse(h.body).id, h.closed]).sort(),
    ids.slice(0, 8).map((id) => [id, false]).sort(),
  );
  await s.waitForLog(exactly(`Dropping push notice for subscription ${slowSub.id}: its callback's queue is full (1 dropped)`), { from: m });
  const metrics = await s.request(ADMIN, { path: '/metrics' });
  assert.match(metrics.body, /^# TYPE pylon_push_dropped_total counter$/m);
  assert.match(metrics.body, /^pylon_push_dropped_total\{tenant="push\.toml",host="push\.test"\} 40$/m);
  sc.close();
  fc.close();
});
