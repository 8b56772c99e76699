// A throwaway PostgreSQL server for end-to-end tests: initdb in a temporary
// folder, the server on a free loopback port (and a Unix socket in the
// folder), a database made, and stopped by the postmaster's pid. PostgreSQL
// refuses to run as root, so as root it runs as the `postgres` user the
// Debian package creates, in a folder that user owns. fsync is off unless a
// test is about durability.
//
//   import { startPostgres, postgresMissing } from './postgres.mjs';
//   test('...', { skip: postgresMissing() }, async () => {
//     const pg = await startPostgres();
//     ... DATABASE_URL: pg.url ...
//     await pg.stop();
//   });
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';

import { freePort } from './lib.mjs';

const run = promisify(execFile);

// The bin folder of the newest PostgreSQL under /usr/lib/postgresql, or
// PG_BIN when set; null when there is none.
export function postgresBin() {
  if (process.env.PG_BIN) return process.env.PG_BIN;
  const root = '/usr/lib/postgresql';
  let versions = [];
  try {
    versions = fs.readdirSync(root).filter((v) => fs.existsSync(path.join(root, v, 'bin', 'initdb')));
  } catch {
    return null;
  }
  if (versions.length === 0) return null;
  versions.sort((a, b) => Number(b) - Number(a));
  return path.join(root, versions[0], 'bin');
}

// A skip reason for node:test when PostgreSQL is not installed, else false.
export function postgresMissing() {
  return postgresBin() ? false : 'PostgreSQL is not installed (scripts/setup installs the postgresql package)';
}

// The postmaster is not our child: once it ends it may stay a zombie until
// whoever adopted it reaps it.
export function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

const running = new Set();
// A test that fails before its stop leaves no server behind.
process.on('exit', () => {
  for (const pg of running) pg.signal('SIGQUIT');
});

// Starts a server and makes the database `database`. Resolves with
//   url       postgresql://postgres@127.0.0.1:PORT/DATABASE
//   urlFor(db) the same for another database of the server
//   stop()    ends it and removes its folder
//   shutdown() a fast shutdown, keeping the data (resume() starts it again)
//   kill()    ends it as a crash would, keeping the data
//   resume()  starts it again on the same port and data
//   pid()     the postmaster's pid (alive(pid) says whether it still runs)
export async function startPostgres({ fsync = false, database = 'pylon' } = {}) {
  const bin = postgresBin();
  if (!bin) throw new Error(postgresMissing());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pylon-pg-'));
  const data = path.join(dir, 'data');
  const root = process.getuid() === 0;
  if (root) {
    const uid = Number(execFileSync('id', ['-u', 'postgres'], { encoding: 'utf8' }));
    const gid = Number(execFileSync('id', ['-g', 'postgres'], { encoding: 'utf8' }));
    fs.chownSync(dir, uid, gid);
  }
  const asOwner = (cmd, args) => (root ? run('runuser', ['-u', 'postgres', '--', cmd, ...args]) : run(cmd, args));
  try {
    await asOwner(path.join(bin, 'initdb'), ['-D', data, '-U', 'postgres', '--auth=trust', '-E', 'UTF8', '--locale=C.UTF-8', '-N']);
  } catch (err) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw err;
  }
  const port = await freePort();

  const settings = [
    '-c listen_addresses=127.0.0.1',
    `-p ${port}`,
    `-c unix_socket_directories=${dir}`,
    '-c max_connections=200',
    '-c shared_buffers=32MB',
    ...(fsync ? [] : ['-c fsync=off', '-c full_page_writes=off']),
  ].join(' ');

  const pidOf = () => {
    try {
      return Number(fs.readFileSync(path.join(data, 'postmaster.pid'), 'utf8').split('\n')[0]);
    } catch {
      return 0;
    }
  };

  const pg = {
    url: `postgresql://postgres@127.0.0.1:${port}/${database}`,
    port,
    dir,
    urlFor: (db) => `postgresql://postgres@127.0.0.1:${port}/${db}`,
    pid: pidOf,
    // Sends `sig` to the postmaster; resolves once it is gone.
    signal(sig) {
      const pid = pidOf();
      if (pid <= 0 || !alive(pid)) return Promise.resolve();
      process.kill(pid, sig);
      return new Promise((resolve) => {
        const deadline = Date.now() + 60000;
        const poll = () => {
          if (!alive(pid)) return resolve();
          if (Date.now() > deadline) {
            process.kill(pid, 'SIGKILL');
            return resolve();
          }
          setTimeout(poll, 10);
        };
        poll();
      });
    },
    async resume() {
      await asOwner(path.join(bin, 'pg_ctl'), ['-D', data, '-l', path.join(dir, 'server.log'), '-w', '-t', '60', '-o', settings, 'start']);
      running.add(pg);
    },
    shutdown: () => pg.signal('SIGINT'),
    kill: () => pg.signal('SIGQUIT'),
    async stop() {
      running.delete(pg);
      await pg.signal('SIGQUIT');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await pg.resume();
    await run(path.join(bin, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres', database]);
  } catch (err) {
    let log = '';
    try {
      log = fs.readFileSync(path.join(dir, 'server.log'), 'utf8');
    } catch {}
    await pg.stop();
    throw new Error(`PostgreSQL did not start: ${err.message}\n${log}`);
  }
  return pg;
}
