// Reloading tenants from the configuration folder: a folder that goes away
// and comes back is watched again.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';
import { Server, tenantToml } from './lib.mjs';

const hex = (b) => Buffer.from(b).toString('hex');
const owner = getPublicKey(generateSecretKey());
const NIP11 = { headers: { accept: 'application/nostr+json' } };

const exactly = (text) => new RegExp(`^\\S+ \\S+ \\S+\\.cpp:\\d+: ${text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`);

const servers = [];
after(async () => {
  for (const s of servers) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
});

async function startServer(files = {}) {
  const s = new Server();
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
  const first = (name) => tenantToml({ host: 'first.test', schema: 'first', secret, owner }).replace(/^name = .*$/m, `name = "${name}"`);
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
    fs.writeFileSync(second, tenantToml({ host: 'second.test', schema: 'second', secret: hex(generateSecretKey()), owner }));
    await s.waitForLog(exactly('Loaded second.toml'), { from: m });
    await expectName(s, 'second.test', 'second');

    m = s.mark();
    fs.unlinkSync(second);
    await s.waitForLog(exactly('Unloaded second.toml'), { from: m });
    await expectNotFound(s, 'second.test');
  }
});
