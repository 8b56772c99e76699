// The throwaway PostgreSQL server the tests of the PostgreSQL store start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

import { startPostgres, postgresMissing, postgresBin, alive } from './postgres.mjs';

const run = promisify(execFile);
const sql = async (url, query) =>
  (await run(path.join(postgresBin(), 'psql'), ['-At', '-F', '|', '-d', url, '-c', query])).stdout.trim();

test('a server starts with its database, comes back after a crash and is gone after stop', { skip: postgresMissing() }, async () => {
  const pg = await startPostgres();
  assert.match(pg.url, /^postgresql:\/\/postgres@127\.0\.0\.1:\d+\/pylon$/);
  assert.equal(await sql(pg.url, "SELECT current_database(), current_setting('fsync'), current_setting('listen_addresses')"), 'pylon|off|127.0.0.1');
  await sql(pg.url, 'CREATE TABLE t (n integer); INSERT INTO t VALUES (1)');

  await pg.kill();
  await assert.rejects(sql(pg.url, 'SELECT 1'));
  await pg.resume();
  assert.equal(await sql(pg.url, 'SELECT count(*) FROM t'), '1');

  const pid = pg.pid();
  assert.ok(pid > 0);
  await pg.stop();
  assert.equal(alive(pid), false);
  assert.equal(fs.existsSync(pg.dir), false);
});

test('fsync stays on for a durability test', { skip: postgresMissing() }, async () => {
  const pg = await startPostgres({ fsync: true, database: 'durable' });
  try {
    assert.equal(await sql(pg.url, "SELECT current_database(), current_setting('fsync'), current_setting('full_page_writes')"), 'durable|on|on');
  } finally {
    await pg.stop();
  }
});
