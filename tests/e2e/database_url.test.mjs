// DATABASE_URL picks the PostgreSQL store: a setting that does not parse
// stops the start, a server not there yet is waited for, and the events
// of a tenant live in it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, Server, freePort, now, sign, tenantToml, tempDir } from './lib.mjs';
import { startPostgres, postgresMissing } from './postgres.mjs';

// Runs the server with `env` until it ends; its exit code and log.
async function runToEnd(env) {
  const root = tempDir();
  const dir = (n) => path.join(root, n);
  const proc = spawn(BIN, [], {
    env: { PATH: process.env.PATH, LISTEN: '127.0.0.1:', CONFIG: dir('config'), DATA: dir('data'), MEDIA: dir('media'), ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (b) => (log += b));
  const code = await new Promise((r) => proc.on('exit', r));
  fs.rmSync(root, { recursive: true, force: true });
  return { code, log };
}

test('a database setting that does not parse stops the start', async () => {
  const cases = [
    [{ DATABASE_URL: 'mysql://db/pylon' }, 'DATABASE_URL: not a postgresql:// or postgres:// URL'],
    [{ DATABASE_URL: 'postgresql://db/pylon?bogus=1' }, 'DATABASE_URL: invalid URI query parameter: "bogus"'],
    [{ DATABASE_URL: 'postgres://db/pylon', DATABASE_WAIT: 'soon' }, 'DATABASE_WAIT: "soon" is not a number of seconds'],
  ];
  for (const [env, line] of cases) {
    const { code, log } = await runToEnd(env);
    assert.equal(code, 1, log);
    const lines = log.trim().split('\n');
    assert.equal(lines.length, 1, log);
    assert.match(lines[0], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d main\.cpp:\d+: /);
    assert.equal(lines[0].replace(/^.*? main\.cpp:\d+: /, ''), line);
  }
});

test('a database that is not reachable is waited for, then the start ends; the password is never logged', async () => {
  const port = await freePort();
  const url = `postgresql://pylon:secret-word@127.0.0.1:${port}/pylon`;
  const { code, log } = await runToEnd({ DATABASE_URL: url, DATABASE_WAIT: '2' });
  assert.equal(code, 1, log);
  assert.ok(!log.includes('secret-word'), log);
  const shown = `postgresql://pylon:****@127.0.0.1:${port}/pylon`;
  const waits = log.split('\n').filter((l) => l.includes(`: Waiting for the database at ${shown}: `));
  assert.ok(waits.length >= 1, log);
  assert.match(log, new RegExp(`main\\.cpp:\\d+: DATABASE_URL: no database at ${shown.replace(/[.*?]/g, '\\$&')} within 2 s: .+\\n$`));
});

test('a server started before its database waits for it, then keeps its events there', { skip: postgresMissing() }, async () => {
  const pg = await startPostgres();
  const sk = generateSecretKey();
  const owner = getPublicKey(sk);
  const host = 'pg.test';
  const secret = crypto.randomBytes(32).toString('hex');
  let s;
  try {
    await pg.shutdown();
    s = new Server({ env: { DATABASE_URL: pg.url } });
    s.writeTenant('pg.toml', tenantToml({ host, schema: 'pg', secret, owner }));
    const starting = s.start();
    await s.waitForLog(/: Waiting for the database at postgresql:\/\/postgres@127\.0\.0\.1:\d+\/pylon: /);
    await pg.resume();
    await starting;
    await s.waitForLog(/: Loaded pg\.toml$/);

    const c = await s.login(host, sk);
    const ev = sign({ kind: 1, content: 'kept in PostgreSQL', created_at: now() }, sk);
    assert.deepEqual(await c.publish(ev), [true, '']);
    c.close();
    // A new process on an empty data folder finds it: it lives in the database.
    await s.stop();
    s.cleanup();
    s = new Server({ env: { DATABASE_URL: pg.url } });
    s.writeTenant('pg.toml', tenantToml({ host, schema: 'pg', secret, owner }));
    await s.start();
    const again = await s.login(host, sk);
    const found = await again.query({ ids: [ev.id] });
    assert.deepEqual(found.map((e) => e.id), [ev.id]);
    again.close();
  } finally {
    if (s) {
      await s.stop();
      s.cleanup();
    }
    await pg.stop();
  }
});
