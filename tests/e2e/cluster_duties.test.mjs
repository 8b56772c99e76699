// Two nodes on one PostgreSQL: the work done once for the cluster runs on
// one of them, and when that one is killed the other takes it over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawn } from 'node:child_process';
import { BIN, Server, tempDir } from './lib.mjs';
import { startPostgres, postgresMissing } from './postgres.mjs';

const skip = postgresMissing();
const TAKEN = /: This node now runs expiration for the cluster$/;

let pg, a, b;
before(async () => {
  if (skip) return;
  pg = await startPostgres();
  a = new Server({ env: { DATABASE_URL: pg.url } });
  b = new Server({ env: { DATABASE_URL: pg.url } });
});
after(async () => {
  for (const s of [a, b]) {
    if (!s) continue;
    await s.stop('SIGKILL');
    s.cleanup();
  }
  if (pg) await pg.stop();
});

test('one node runs expiration for the cluster and another takes it over after kill -9', { skip }, async () => {
  await a.start();
  await a.waitForLog(TAKEN);
  await a.waitForLog(/: This node now runs upkeep for the cluster$/);
  await b.start();
  const mark = b.mark();
  await a.stop('SIGKILL');
  // The killed node's session ends with it, and with it the lock.
  await b.waitForLog(TAKEN, { from: mark });
  assert.equal(b.lines.slice(0, mark).filter((l) => TAKEN.test(l)).length, 0, b.lines.join('\n'));
});

test('a DATABASE_URL that is not PostgreSQL ends the process at its start', async () => {
  const root = tempDir();
  const proc = spawn(BIN, [], {
    env: { PATH: process.env.PATH, LISTEN: '127.0.0.1:0', CONFIG: `${root}/c`, DATA: `${root}/d`, MEDIA: `${root}/m`, DATABASE_URL: 'mysql://x@127.0.0.1/db' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  proc.stderr.on('data', (c) => (log += c));
  const code = await new Promise((resolve) => proc.on('exit', resolve));
  fs.rmSync(root, { recursive: true, force: true });
  assert.equal(code, 1, log);
  assert.match(log, /: DATABASE_URL: not a postgresql:\/\/ or postgres:\/\/ URL\n$/);
});
