// deploy/pylon.service: a unit systemd accepts without a warning, whose
// sandbox lets the process write its three folders and nothing else.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { BIN, tempDir } from '../e2e/lib.mjs';

const UNIT = path.resolve('deploy/pylon.service');
const text = fs.readFileSync(UNIT, 'utf8');

// All values of a key, in order, from the [Service] section.
function values(key) {
  const service = text.split(/^\[Service\]$/m)[1].split(/^\[/m)[0];
  return [...service.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1]);
}

test('the sandbox is strict and the writable folders are exactly the three the process uses', () => {
  const env = Object.fromEntries(values('Environment').map((v) => v.split(/=(.*)/s).slice(0, 2)));
  const cases = [
    ['User', ['pylon']],
    ['Group', ['pylon']],
    ['ProtectSystem', ['strict']],
    ['ProtectHome', ['yes']],
    ['PrivateTmp', ['yes']],
    ['NoNewPrivileges', ['yes']],
    ['CapabilityBoundingSet', ['']],
    ['ReadWritePaths', [[env.DATA, env.MEDIA, env.CONFIG].join(' ')]],
  ];
  for (const [key, want] of cases) assert.deepEqual(values(key), want, key);
  assert.deepEqual(Object.keys(env).filter((k) => ['DATA', 'MEDIA', 'CONFIG'].includes(k)).sort(), ['CONFIG', 'DATA', 'MEDIA']);
  const [nofile] = values('LimitNOFILE');
  assert.ok(Number(nofile) >= 65536, `LimitNOFILE=${nofile}`);
});

test('systemd-analyze verifies the unit without a warning', (t) => {
  const probe = spawnSync('systemd-analyze', ['--version'], { encoding: 'utf8' });
  if (probe.error || probe.status !== 0) {
    t.skip('systemd-analyze is not available here');
    return;
  }
  // verify checks that ExecStart exists: point it at the binary just built.
  const dir = tempDir('pylon-unit-');
  try {
    const unit = path.join(dir, 'pylon.service');
    const rewritten = text.replace(/^ExecStart=.*$/m, `ExecStart=${BIN}`);
    assert.notEqual(rewritten, text);
    fs.writeFileSync(unit, rewritten);
    const r = spawnSync('systemd-analyze', ['verify', '--man=no', unit], { encoding: 'utf8' });
    if (r.status !== 0 && /Failed to (initialize|set up|connect)|System has not been booted/.test(r.stderr)) {
      t.skip(`systemd-analyze cannot run here: ${r.stderr.trim()}`);
      return;
    }
    assert.deepEqual([r.status, r.stderr, r.stdout], [0, '', '']);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
