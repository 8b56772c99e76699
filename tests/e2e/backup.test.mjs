// The README's backup loop, taken from the README as written, run against a
// running server: into a folder that does not exist yet, with and without
// a second database file, leaving nothing behind in the data folder.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, Server, sign, sqliteOnly, tenantToml } from './lib.mjs';

const ownerSk = generateSecretKey();

// The shell block of "Backups and upgrades" that runs sqlite3's .backup.
function backupLoop() {
  const readme = fs.readFileSync('README.md', 'utf8');
  const section = readme.split(/^### Backups and upgrades$/m)[1].split(/^#{2,3} /m)[0];
  const block = [...section.matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1]).find((b) => b.includes('.backup'));
  assert.ok(block, 'the README has the backup loop');
  return block;
}

const skip = spawnSync('sqlite3', ['-version']).error ? 'sqlite3 not installed (scripts/setup installs it)' : sqliteOnly('copies the files of DATA');

let s;
after(async () => {
  if (s) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

const sqlite = (file, sql) => {
  const r = spawnSync('sqlite3', [file, sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
};

test("the README's backup loop copies every database file of a running server", { skip }, async () => {
  s = new Server();
  s.writeTenant('one.toml', tenantToml({ host: 'one.test', schema: 'one', secret: hex(generateSecretKey()), owner: getPublicKey(ownerSk) }));
  await s.start();
  await s.waitForLog(/: Loaded one\.toml$/);
  const c = await s.login('one.test', ownerSk);
  const note = sign({ kind: 1, content: 'keep me' }, ownerSk);
  assert.deepEqual(await c.publish(note), [true, '']);
  c.close();
  const dataBefore = fs.readdirSync(s.data).sort();

  const run = () => spawnSync('bash', ['-euo', 'pipefail', '-c', backupLoop()], { cwd: s.root, encoding: 'utf8' });
  // One database file, as up to 100 tenants have; no backup folder yet.
  assert.ok(!fs.existsSync(path.join(s.root, 'backup')));
  let r = run();
  assert.deepEqual([r.status, r.stderr], [0, '']);
  assert.deepEqual(fs.readdirSync(path.join(s.root, 'backup')), ['db']);
  assert.deepEqual(fs.readdirSync(s.data).sort(), dataBefore, 'nothing new in the data folder');
  // The copy holds what was still in the write-ahead log.
  assert.equal(sqlite(path.join(s.root, 'backup', 'db'), `SELECT content FROM one__events WHERE id = '${note.id}'`), 'keep me');

  // A second file, as past 100 tenants, is copied too; its log is not.
  sqlite(path.join(s.data, 'db.1'), 'PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (42);');
  fs.rmSync(path.join(s.root, 'backup'), { recursive: true });
  r = run();
  assert.deepEqual([r.status, r.stderr], [0, '']);
  assert.deepEqual(fs.readdirSync(path.join(s.root, 'backup')).sort(), ['db', 'db.1']);
  assert.equal(sqlite(path.join(s.root, 'backup', 'db.1'), 'SELECT v FROM t'), '42');
});
