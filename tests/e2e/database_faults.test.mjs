// The PostgreSQL server stopped and started again while the host serves:
// writes are refused with a text in good time, reads end with CLOSED,
// nothing acknowledged is lost, and service comes back by itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { Server, now, sign, sleep, tenantToml } from './lib.mjs';
import { startPostgres, postgresMissing } from './postgres.mjs';

const HOST = 'faults.test';

// A throwaway PostgreSQL, a server on it with one tenant, and its owner
// logged in.
async function serveOnPostgres() {
  const pg = await startPostgres();
  const sk = generateSecretKey();
  const s = new Server({ env: { DATABASE_URL: pg.url } });
  s.writeTenant('faults.toml', tenantToml({ host: HOST, schema: 'faults', secret: crypto.randomBytes(32).toString('hex'), owner: getPublicKey(sk) }));
  await s.start();
  await s.waitForLog(/: Loaded faults\.toml$/);
  return { pg, sk, s, c: await s.login(HOST, sk) };
}

test('a database restart under load loses no acknowledged event, and service comes back', { skip: postgresMissing() }, async () => {
  const { pg, sk, s, c } = await serveOnPostgres();
  try {

    // Eight publishers, one event in flight each, until told to stop.
    const accepted = [];
    const refused = [];
    let slowest = 0;
    let n = 0;
    let stop = false;
    const publisher = async () => {
      while (!stop) {
        const ev = sign({ kind: 1, content: `event ${n++}`, created_at: now() }, sk);
        const sent = Date.now();
        const [ok, msg] = await c.publish(ev, 'EVENT', 20000);
        slowest = Math.max(slowest, Date.now() - sent);
        if (ok) accepted.push(ev.id);
        else refused.push({ ev, msg });
      }
    };
    const publishers = Array.from({ length: 8 }, publisher);
    const waitUntil = async (cond) => {
      for (let i = 0; i < 600 && !cond(); i++) await sleep(50);
      assert.ok(cond());
    };

    await waitUntil(() => accepted.length >= 200);
    await pg.shutdown();
    await waitUntil(() => refused.length >= 8);
    // A read meanwhile ends with CLOSED and the reason.
    c.send(['REQ', 'down', { kinds: [1], limit: 5 }]);
    const { msg: closed } = await c.next((m) => Array.isArray(m) && m[1] === 'down', 10000);
    assert.equal(closed[0], 'CLOSED');
    assert.match(closed[2], /^error: \S/);
    const health = async () => {
      const r = await s.request(HOST, { path: '/healthz' });
      return [r.status, r.body.toString()];
    };
    assert.deepEqual(await health(), [503, 'unavailable\n']);
    await pg.resume();
    const before = accepted.length;
    await waitUntil(() => accepted.length >= before + 200);
    stop = true;
    await Promise.all(publishers);
    assert.deepEqual(await health(), [200, 'ok\n']);

    assert.ok(slowest < 5000, `an answer took ${slowest} ms`);
    for (const { ev, msg } of refused) assert.match(msg, new RegExp(`^error: failed to save event 'id::${ev.id}': \\S`), msg);
    // Every event answered OK true is stored.
    const found = new Set();
    for (let i = 0; i < accepted.length; i += 500) {
      for (const id of await c.ids({ ids: accepted.slice(i, i + 500) })) found.add(id);
    }
    assert.deepEqual(accepted.filter((id) => !found.has(id)), []);
    assert.equal(s.proc.exitCode, null, 'the server still runs');
    c.close();
  } finally {
    await s.stop();
    s.cleanup();
    await pg.stop();
  }
});

test('after a restart of the database the first write and the first read succeed', { skip: postgresMissing() }, async () => {
  const { pg, sk, s, c } = await serveOnPostgres();
  try {
    // Several at once, so that the pool holds several connections.
    const before = Array.from({ length: 8 }, (_, i) => sign({ kind: 1, content: `before ${i}`, created_at: now() }, sk));
    for (const [ok] of await Promise.all(before.map((ev) => c.publish(ev)))) assert.equal(ok, true);
    // Every connection the pool holds is gone with the server.
    await pg.shutdown();
    await pg.resume();
    const after = sign({ kind: 1, content: 'after', created_at: now() }, sk);
    assert.deepEqual(await c.publish(after), [true, '']);
    await pg.shutdown();
    await pg.resume();
    const ids = await c.ids({ kinds: [1] });
    assert.deepEqual(new Set(ids), new Set([...before, after].map((e) => e.id)));
    c.close();
  } finally {
    await s.stop();
    s.cleanup();
    await pg.stop();
  }
});
