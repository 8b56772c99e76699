// Reloading tenants from the configuration folder: a folder that goes away
// and comes back, or is swapped for another, is watched again; and what
// roles do to the members list across reloads and restarts.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { hex, person, Server, tenantToml } from './lib.mjs';

const owner = getPublicKey(generateSecretKey());
const NIP11 = { headers: { accept: 'application/nostr+json' } };
// A tenant file whose relay is called `name`; its schema is the host's first label.
const tenant = (host, name, secret = hex(generateSecretKey())) =>
  tenantToml({ host, schema: host.split('.')[0], secret, owner }).replace(/^name = .*$/m, `name = "${name}"`);

// A log line without its date, time and source prefix.
const message = (line) => line.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d \S+\.cpp:\d+: /, '');
const exactly = (text) => new RegExp(`^\\S+ \\S+ \\S+\\.cpp:\\d+: ${text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`);

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

async function startServer(files = {}, root) {
  const s = new Server(root ? { root } : {});
  servers.push(s);
  for (const [name, text] of Object.entries(files)) s.writeTenant(name, text);
  await s.start();
  return s;
}

async function expectName(s, host, name) {
  const res = await s.request(host, NIP11);
  assert.equal(res.status, 200, host);
  assert.equal(JSON.parse(res.body).name, name, host);
}

async function expectNotFound(s, host) {
  const res = await s.request(host);
  assert.equal(res.status, 404, host);
  assert.equal(res.body, 'Not Found\n', host);
}

test('a config folder that goes away and comes back is watched again', async () => {
  const secret = hex(generateSecretKey());
  const first = (name) => tenant('first.test', name, secret);
  let name = 'First';
  const s = await startServer({ 'first.toml': first(name) });
  await s.waitForLog(exactly('Loaded first.toml'));
  const away = path.join(s.root, 'away');
  const gone = exactly(`Config directory ${s.config} is gone; waiting for it to come back`);
  const back = exactly(`Config directory ${s.config} is back; watching it again`);

  const cases = [
    {
      how: 'deleted and made again',
      remove: () => fs.rmSync(s.config, { recursive: true }),
      // The file is written at once, most likely before the folder is
      // watched again: it is found when the watcher looks.
      restore: () => {
        fs.mkdirSync(s.config);
        fs.writeFileSync(path.join(s.config, 'first.toml'), first(name));
      },
    },
    {
      how: 'moved away and back',
      remove: () => fs.renameSync(s.config, away),
      restore: () => fs.renameSync(away, s.config),
    },
  ];
  for (const { how, remove, restore } of cases) {
    let m = s.mark();
    remove();
    await s.waitForLog(gone, { from: m });
    await s.waitForLog(exactly('Unloaded first.toml'), { from: m });
    await expectNotFound(s, 'first.test');

    m = s.mark();
    restore();
    await s.waitForLog(back, { from: m });
    await s.waitForLog(exactly('Loaded first.toml'), { from: m });
    await expectName(s, 'first.test', name);

    // The folder now at the path is the one watched: edits, new files and
    // removals all take effect.
    m = s.mark();
    name = `First, ${how}`;
    fs.writeFileSync(path.join(s.config, 'first.toml'), first(name));
    await s.waitForLog(exactly('Reloaded first.toml'), { from: m });
    await expectName(s, 'first.test', name);

    m = s.mark();
    const second = path.join(s.config, 'second.toml');
    fs.writeFileSync(second, tenant('second.test', 'Second'));
    await s.waitForLog(exactly('Loaded second.toml'), { from: m });
    await expectName(s, 'second.test', 'Second');

    m = s.mark();
    fs.unlinkSync(second);
    await s.waitForLog(exactly('Unloaded second.toml'), { from: m });
    await expectNotFound(s, 'second.test');
  }
});

test('a config folder swapped for another keeps the tenants whose files did not change', async () => {
  const same = tenant('same.test', 'Same');
  const s = await startServer({
    'a-same.toml': same,
    'b-changed.toml': tenant('changed.test', 'Before'),
    'c-gone.toml': tenant('gone.test', 'Gone'),
  });
  await s.waitForLog(exactly('Loaded c-gone.toml'));
  const next = path.join(s.root, 'next');
  fs.mkdirSync(next);
  fs.writeFileSync(path.join(next, 'a-same.toml'), same);
  fs.writeFileSync(path.join(next, 'b-changed.toml'), tenant('changed.test', 'After'));
  fs.writeFileSync(path.join(next, 'd-new.toml'), tenant('new.test', 'New'));

  // Stopped, the server sees both renames as one swap however slow the
  // machine is.
  const m = s.mark();
  s.proc.kill('SIGSTOP');
  fs.renameSync(s.config, path.join(s.root, 'previous'));
  fs.renameSync(next, s.config);
  s.proc.kill('SIGCONT');
  await s.waitForLog(exactly('Loaded d-new.toml'), { from: m });
  assert.deepEqual(s.lines.slice(m).map(message), [
    `Config directory ${s.config} was replaced; watching the new one`,
    'Reloaded b-changed.toml',
    'Unloaded c-gone.toml',
    'Loaded d-new.toml',
  ]);
  await expectName(s, 'same.test', 'Same');
  await expectName(s, 'changed.test', 'After');
  await expectNotFound(s, 'gone.test');
  await expectName(s, 'new.test', 'New');
});

// Authenticates as `who` and asks for kind 1 notes: the frame that ends
// the query tells whether the key is a member.
async function readAs(s, host, who) {
  const c = await s.login(host, who.sk);
  c.send(['REQ', 'q', { kinds: [1] }]);
  const { raw } = await c.next((m) => m[1] === 'q' && ['EOSE', 'CLOSED'].includes(m[0]));
  c.close();
  return raw;
}

test('role keys become members on load, and a key taken out of a role stays one', async () => {
  const [a, b, c, d] = [person(), person(), person(), person()];
  const secret = hex(generateSecretKey());
  const file = (roles) =>
    tenantToml({
      host: 'roles.test',
      schema: 'roles',
      secret,
      owner,
      extra: Object.entries(roles)
        .map(([name, keys]) => `\n[roles.${name}]\npubkeys = [${keys.map((k) => `"${k.pk}"`).join(', ')}]\n`)
        .join(''),
    });
  const added = (keys) =>
    `Added ${keys.length} role ${keys.length === 1 ? 'key' : 'keys'} of roles.toml to the members list: ${keys.map((k) => k.pk).join(', ')}`;
  // The lines a build of roles.toml logged, up to the one saying it is in.
  const buildLines = async (s, from, done) => {
    const end = s.lines.indexOf(await s.waitForLog(exactly(done), { from }), from);
    return s.lines.slice(from, end).map(message).filter((l) => l.startsWith('Added'));
  };

  const s = await startServer({ 'roles.toml': file({ editors: [a, b], mods: [b, c] }) });
  // A key in two roles is added once; the owner and the relay's own key are
  // members too, but not through a role.
  assert.deepEqual(await buildLines(s, 0, 'Loaded roles.toml'), [added([a, b, c])]);

  let m = s.mark();
  fs.writeFileSync(path.join(s.config, 'roles.toml'), file({ editors: [a], mods: [c, d] }));
  assert.deepEqual(await buildLines(s, m, 'Reloaded roles.toml'), [added([d])]);
  assert.equal(await readAs(s, 'roles.test', b), '["EOSE","q"]\n');

  // A restart adds nothing: every role key is a member already, and so is b.
  await s.stop();
  const again = await startServer({}, s.root);
  assert.deepEqual(await buildLines(again, 0, 'Loaded roles.toml'), []);
  assert.equal(await readAs(again, 'roles.test', b), '["EOSE","q"]\n');
  assert.equal(await readAs(again, 'roles.test', person()), '["CLOSED","q","restricted: you are not a member of this relay"]\n');
});
