// haproxy in the foreground for the deploy tests, on one of our configs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { sleep } from '../e2e/lib.mjs';

// Starts haproxy on `config` (a path from the repository's root) with the
// settings `env` beside PATH, and resolves once `ready()` says it serves
// (asked every 100 ms, for up to 10 s; an exit meanwhile fails the test with
// haproxy's output). `proc` is the process; `stop()` ends it.
export async function startHaproxy(config, env, ready) {
  let log = '';
  const proc = spawn('haproxy', ['-db', '-f', path.resolve(config)], {
    env: { PATH: process.env.PATH, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  proc.stdout.on('data', (c) => (log += c));
  proc.stderr.on('data', (c) => (log += c));
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  for (let i = 0; !(await ready()); i++) {
    const code = await Promise.race([exited, sleep(100).then(() => undefined)]);
    assert.ok(code === undefined && i < 100, `haproxy did not come up (exit ${code}):\n${log}`);
  }
  return {
    proc,
    async stop() {
      if (proc.exitCode !== null) return;
      proc.kill('SIGTERM');
      await exited;
    },
  };
}
