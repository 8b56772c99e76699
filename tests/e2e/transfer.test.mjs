// Moving a tenant's history with `pylon export` and `pylon import`: onto a
// host that already holds other data, twice over the same lines, under
// another table prefix, and with lines that are not events.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { BIN, hex, now, Server, sign, tenantToml } from './lib.mjs';

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const secret = hex(generateSecretKey());
const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

// Runs the binary's offline command on a server's folders.
function run(s, args, input) {
  const r = spawnSync(BIN, args, {
    // The server's database too, when its tenants are in PostgreSQL.
    env: { PATH: process.env.PATH, CONFIG: s.config, DATA: s.data, MEDIA: s.media, ...(s.databaseUrl ? { DATABASE_URL: s.databaseUrl } : {}) },
    input,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  // Log lines carry a time stamp and the source file first.
  const log = r.stderr.split('\n').filter(Boolean).map((l) => l.replace(/^\S+ \S+ \S+: /, ''));
  return { status: r.status, stdout: r.stdout, log };
}

async function host(tenants) {
  const s = new Server();
  servers.push(s);
  for (const [file, schema, host] of tenants) s.writeTenant(file, tenantToml({ host, schema, secret, owner }));
  await s.start();
  return s;
}

test('a tenant moves with its history onto a host that has data, once however often it is imported', async () => {
  const from = await host([['one.toml', 'one', 'one.test']]);
  let c = await from.login('one.test', ownerSk);
  const notes = [];
  for (let i = 0; i < 30; i++) {
    const e = sign({ kind: 1, content: `note ${i}`, created_at: now() - i, tags: [['t', 'moved']] }, ownerSk);
    assert.deepEqual(await c.publish(e), [true, '']);
    notes.push(e.id);
  }
  const oldProfile = sign({ kind: 0, content: '{"name":"old"}', created_at: now() - 100 }, ownerSk);
  const profile = sign({ kind: 0, content: '{"name":"new"}', created_at: now() - 10 }, ownerSk);
  assert.deepEqual(await c.publish(profile), [true, '']);
  c.close();

  // Exporting beside the running server.
  const exported = run(from, ['export', 'one']);
  assert.equal(exported.status, 0, exported.log.join('\n'));
  const lines = exported.stdout.trim().split('\n').map((l) => JSON.parse(l));
  assert.ok(lines.every((l) => l.tenant === 'one'));
  const ids = lines.map((l) => l.event.id);
  for (const id of [...notes, profile.id]) assert.ok(ids.includes(id), id);
  assert.match(exported.log.at(-1), /^Exported \d+ events of 1 tenant$/);

  // The other host serves a tenant of its own and has the moved tenant's
  // file; the older profile is there already, and is replaced.
  const to = await host([['one.toml', 'one', 'one.test'], ['two.toml', 'two', 'two.test']]);
  c = await to.login('one.test', ownerSk);
  assert.deepEqual(await c.publish(oldProfile), [true, '']);
  c.close();
  const c2 = await to.login('two.test', ownerSk);
  const kept = sign({ kind: 1, content: 'stays on two' }, ownerSk);
  assert.deepEqual(await c2.publish(kept), [true, '']);
  c2.close();

  // An import needs the folder to itself.
  let r = run(to, ['import'], exported.stdout);
  assert.equal(r.status, 1);
  assert.match(r.log.at(-1), /^Data folder .* is in use by process \d+$/);
  await to.stop();

  // The notices the relay signed at its first build may be on both hosts
  // already, when both builds ran within one second.
  const summary = (log) => log.at(-1).match(/^Imported (\d+) lines: (\d+) stored, (\d+) already stored, (\d+) refused$/).slice(1).map(Number);
  r = run(to, ['import'], exported.stdout);
  assert.equal(r.status, 0, r.log.join('\n'));
  let [read, stored, duplicates, refused] = summary(r.log);
  assert.deepEqual([read, stored + duplicates, refused], [lines.length, lines.length, 0]);
  assert.ok(stored >= notes.length + 1, r.log.at(-1));
  // Twice: the regular events are all there already.
  r = run(to, ['import'], exported.stdout);
  assert.equal(r.status, 0, r.log.join('\n'));
  [read, stored, duplicates, refused] = summary(r.log);
  assert.deepEqual([read, stored + duplicates, refused], [lines.length, lines.length, 0]);
  assert.ok(duplicates >= notes.length, r.log.at(-1));

  await to.start();
  c = await to.login('one.test', ownerSk);
  const got = await c.query({ kinds: [1], '#t': ['moved'] });
  assert.deepEqual(got.map((e) => e.id).sort(), [...notes].sort());
  assert.deepEqual((await c.query({ kinds: [0], authors: [owner] })).map((e) => e.content), ['{"name":"new"}']);
  c.close();
  const back = await to.login('two.test', ownerSk);
  assert.deepEqual((await back.query({ ids: [kept.id] })).map((e) => e.id), [kept.id]);
  assert.deepEqual(await back.query({ ids: notes.slice(0, 3) }), [], 'nothing leaks into the other tenant');
  back.close();
});

test('an import under another prefix, and the lines it refuses', async () => {
  const s = await host([['three.toml', 'three', 'three.test']]);
  await s.stop();
  const good = sign({ kind: 1, content: 'hello' }, ownerSk);
  const forged = { ...sign({ kind: 1, content: 'x' }, ownerSk), content: 'changed' };
  const badSig = { ...sign({ kind: 1, content: 'y' }, ownerSk) };
  badSig.sig = badSig.sig.slice(0, -2) + (badSig.sig.endsWith('00') ? '11' : '00');
  const input = [
    JSON.stringify({ tenant: 'elsewhere', event: good }),
    '',
    'not json',
    JSON.stringify({ tenant: 'three' }),
    JSON.stringify({ tenant: 'three', event: forged }),
    JSON.stringify({ tenant: 'three', event: badSig }),
    // Longer than any event a client may send: refused unread.
    JSON.stringify({ tenant: 'three', event: { ...good, content: 'x'.repeat(2 << 20) } }),
  ].join('\n') + '\n';

  let r = run(s, ['import'], input);
  assert.equal(r.status, 1);
  assert.deepEqual(r.log.slice(0, 6), [
    'Import line 1 refused: no tenant file in this host has table prefix elsewhere',
    'Import line 3 refused: not JSON: syntax error',
    'Import line 4 refused: a line is an object with a "tenant" string and an "event" object',
    "Import line 5 refused: the event's id does not match its content",
    "Import line 6 refused: the event's signature does not verify",
    'Import line 7 refused: a line holds at most 1048576 bytes',
  ]);
  assert.equal(r.log.at(-1), 'Imported 6 lines: 0 stored, 0 already stored, 6 refused');

  r = run(s, ['import', '--into', 'three.toml'], JSON.stringify({ tenant: 'elsewhere', event: good }) + '\n');
  assert.equal(r.status, 0, r.log.join('\n'));
  assert.equal(r.log.at(-1), 'Imported 1 lines: 1 stored, 0 already stored, 0 refused');

  assert.equal(run(s, ['import', '--into', 'nobody']).log.at(-1), `No tenant file or table prefix nobody in ${s.config}`);
  assert.equal(run(s, ['export', 'nobody']).status, 1);
  assert.equal(run(s, ['frobnicate']).status, 2);

  await s.start();
  const c = await s.login('three.test', ownerSk);
  assert.deepEqual((await c.query({ ids: [good.id] })).map((e) => e.id), [good.id]);
  c.close();
});
