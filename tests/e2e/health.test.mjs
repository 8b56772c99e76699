// GET /healthz: what a load balancer asks every node, on any host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { Server, sqliteOnly, tenantToml } from './lib.mjs';

let s;
before(async () => {
  s = new Server();
  s.writeTenant(
    'one.toml',
    tenantToml({ host: 'one.test', schema: 'one', secret: crypto.randomBytes(32).toString('hex'), owner: 'ab'.repeat(32) }),
  );
  await s.start();
  await s.waitForLog(/: Loaded one\.toml$/);
});

after(async () => {
  await s.stop('SIGKILL');
  s.cleanup();
});

test('every host answers the health check the same way', async () => {
  const cases = [
    { host: 'one.test', method: 'GET', status: 200, body: 'ok\n' },
    { host: 'nobody.test', method: 'GET', status: 200, body: 'ok\n' },
    { host: '', method: 'GET', status: 200, body: 'ok\n' },
    { host: 'one.test', method: 'HEAD', status: 200, body: '' },
    { host: 'nobody.test', method: 'POST', status: 405, body: 'Method Not Allowed\n' },
  ];
  for (const c of cases) {
    const r = await s.request(c.host, { method: c.method, path: '/healthz' });
    assert.equal(r.status, c.status, JSON.stringify(c));
    assert.equal(r.body, c.body, JSON.stringify(c));
    if (c.status === 200) assert.equal(r.headers['cache-control'], 'no-store');
  }
  // Only the exact path: a tenant's own routes keep the others.
  assert.equal((await s.request('nobody.test', { path: '/healthz/' })).status, 404);
});

test('a database that does not answer makes the node unhealthy until it answers again', { skip: sqliteOnly('a folder in the place of DATA/db') }, async () => {
  // A host without tenants opens its database on the first check; a folder
  // in the file's place cannot be opened.
  const t = new Server();
  await t.start();
  try {
    const db = path.join(t.data, 'db');
    fs.mkdirSync(db);
    const from = t.mark();
    // A load balancer asks again and again; the log says each change once.
    for (let i = 0; i < 3; i++) {
      const bad = await t.request('x.test', { path: '/healthz' });
      assert.deepEqual([bad.status, bad.body], [503, 'unavailable\n']);
    }
    fs.rmdirSync(db);
    for (let i = 0; i < 3; i++) {
      const good = await t.request('x.test', { path: '/healthz' });
      assert.deepEqual([good.status, good.body], [200, 'ok\n']);
    }
    await t.waitForLog(/: Health check passes again$/, { from });
    const health = t.lines.slice(from).filter((l) => l.includes('Health check'));
    assert.equal(health.length, 2, health.join('\n'));
    assert.match(health[0], /host_handler\.cpp:\d+: Health check failed: .+$/);
    assert.match(health[1], /host_handler\.cpp:\d+: Health check passes again$/);
  } finally {
    await t.stop('SIGKILL');
    t.cleanup();
  }
});
