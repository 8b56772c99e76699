// Shared harness for end-to-end tests: starts the real server binary on a
// free loopback port with temporary CONFIG/DATA/MEDIA folders, collects its
// log lines, and offers small HTTP and WebSocket clients that set the Host
// header, and the key, time and signing helpers every test uses.
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import net from 'node:net';
import crypto from 'node:crypto';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import { finalizeEvent, generateSecretKey, getPublicKey } from '../node_modules/nostr-tools/lib/esm/pure.js';

const require = createRequire(import.meta.url);
const WebSocket = require('../node_modules/ws');
export { WebSocket };

export const BIN = process.env.PYLON_BIN || path.resolve('build/pylon');

// The store every Server of this run keeps its tenants in: "sqlite" (files
// in DATA), or "postgres" (PYLON_E2E_DATABASE=postgres: one throwaway
// PostgreSQL for the test file, a database of its own for each Server).
export const DATABASE = process.env.PYLON_E2E_DATABASE === 'postgres' ? 'postgres' : 'sqlite';
// A skip reason for tests of what only the SQLite files do, else false.
export const sqliteOnly = (why) => (DATABASE === 'postgres' ? `SQLite only: ${why}` : false);

let sharedPostgres;
let databases = 0;
// Each server folder's database: a Server started again on the same
// folder finds what the last one stored, as it would in DATA.
const databaseOfRoot = new Map();
// A new database in the shared PostgreSQL; its URL.
async function newDatabase() {
  const { startPostgres, postgresBin } = await import('./postgres.mjs');
  if (!sharedPostgres) {
    sharedPostgres = startPostgres();
    const pg = await sharedPostgres;
    process.on('exit', () => fs.rmSync(pg.dir, { recursive: true, force: true }));
  }
  const pg = await sharedPostgres;
  const name = `server${++databases}`;
  await new Promise((resolve, reject) =>
    execFile(path.join(postgresBin(), 'createdb'), ['-h', '127.0.0.1', '-p', String(pg.port), '-U', 'postgres', name], (err) => (err ? reject(err) : resolve())),
  );
  return pg.urlFor(name);
}

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
export const sha = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The time in seconds, as events carry it.
export const now = () => Math.floor(Date.now() / 1000);

// A new key pair: the secret key sk and its public key pk in hex.
export function person() {
  const sk = generateSecretKey();
  return { sk, pk: getPublicKey(sk) };
}

// The event made of `fields` (a kind at least; no tags, empty content and
// the time now unless given), signed with the secret key sk.
export function sign(fields, sk) {
  return finalizeEvent({ created_at: now(), tags: [], content: '', ...fields }, sk);
}

// sign with sk unless another key is given.
export const signAs = (sk) => (fields, key = sk) => sign(fields, key);

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

export function tempDir(prefix = 'pylon-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A running server. `lines` holds every log line so far.
export class Server {
  constructor({ env = {}, root = tempDir(), port, cwd = process.cwd() } = {}) {
    this.root = root;
    this.cwd = cwd;
    this.config = path.join(root, 'config');
    this.data = path.join(root, 'data');
    this.media = path.join(root, 'media');
    this.extraEnv = env;
    this.port = port;
    this.lines = [];
    this.waiters = [];
  }

  async start() {
    if (!this.port) this.port = await freePort();
    if (DATABASE === 'postgres' && !('DATABASE_URL' in this.extraEnv)) {
      if (!databaseOfRoot.has(this.root)) databaseOfRoot.set(this.root, await newDatabase());
      this.databaseUrl = databaseOfRoot.get(this.root);
    }
    const env = {
      PATH: process.env.PATH,
      // A sanitizer build of the server takes its options from the run.
      ...Object.fromEntries(['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS'].filter((k) => process.env[k]).map((k) => [k, process.env[k]])),
      // Loopback only: nothing but the tests can reach a test's server.
      LISTEN: `127.0.0.1:${this.port}`,
      CONFIG: this.config,
      DATA: this.data,
      MEDIA: this.media,
      ...(this.databaseUrl ? { DATABASE_URL: this.databaseUrl } : {}),
      ...this.extraEnv,
    };
    // A restarted server's lines follow the last run's.
    const from = this.lines.length;
    this.proc = spawn(BIN, [], { env, cwd: this.cwd, stdio: ['ignore', 'ignore', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    let buf = '';
    this.proc.stderr.on('data', (chunk) => {
      buf += chunk.toString('utf8');
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.lines.push(line);
        if (process.env.PYLON_E2E_VERBOSE) process.stderr.write(`[server] ${line}\n`);
        this.waiters = this.waiters.filter((w) => !w.check());
      }
    });
    await this.waitForLog(/: running on /, { from });
    // The first load ends with the line naming what it serves; tests that
    // compare the log from a point on start after it. A server whose load
    // fails has no such line, and the test sees the failure its own way.
    await Promise.race([this.waitForLog(/: Serving (no tenant yet|\d+ tenants?):? /, { from }).catch(() => {}), this.exited]);
    return this;
  }

  // Resolves with the first line (from index `from` on) matching `re`.
  waitForLog(re, { from = 0, timeout = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          for (let i = from; i < this.lines.length; i++) {
            if (re.test(this.lines[i])) {
              clearTimeout(w.timer);
              resolve(this.lines[i]);
              return true;
            }
          }
          return false;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${re}; log:\n${this.lines.join('\n')}`));
      }, timeout);
      this.waiters.push(w);
    });
  }

  mark() {
    return this.lines.length;
  }

  writeTenant(name, text) {
    fs.mkdirSync(this.config, { recursive: true });
    fs.writeFileSync(path.join(this.config, name), text);
  }

  async stop(signal = 'SIGTERM') {
    if (!this.proc || this.proc.exitCode !== null) return this.exited;
    this.proc.kill(signal);
    const res = await this.exited;
    return res;
  }

  cleanup() {
    fs.rmSync(this.root, { recursive: true, force: true });
  }

  request(host, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
    return httpRequest(this.port, host, { method, path: p, headers, body });
  }

  ws(host, { path: p = '/', headers = {} } = {}) {
    return openSocket(this.port, host, { path: p, headers });
  }

  // A connection to host logged in with the secret key sk (the login must
  // be accepted); without sk, one that has only read its challenge.
  async login(host, sk, { headers = {} } = {}) {
    const c = await this.ws(host, { headers });
    const ok = await c.login(`wss://${host}/`, sk);
    if (sk) assert.equal(ok[2], true, JSON.stringify(ok));
    return c;
  }
}

export function httpRequest(port, host, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: p, headers: { ...headers, host }, setHost: false, agent: false },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
        );
      },
    );
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// A WebSocket client. Received frames queue as raw text until a test takes
// them (next, label), except the answers to its own publish and query
// calls, which go straight to them: thousands of pipelined messages then
// cost one parse each.
export class Client {
  constructor(ws) {
    this.ws = ws;
    this.frames = [];
    this.waiters = [];
    this.oks = new Map(); // event id -> publish calls waiting for its OK, in order
    this.subs = new Map(); // subscription id -> a query waiting for its EOSE
    this.closed = new Promise((resolve) => ws.on('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    ws.on('message', (data) => {
      const raw = data.toString('utf8');
      if (this.route(raw)) return;
      this.frames.push(raw);
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  // Hands a frame to the publish or query call it answers; false when none
  // waits for it.
  route(raw) {
    if (this.oks.size === 0 && this.subs.size === 0) return false;
    let m;
    try {
      m = JSON.parse(raw);
    } catch {
      return false;
    }
    if (!Array.isArray(m)) return false;
    if (m[0] === 'OK') {
      const waiting = this.oks.get(m[1]);
      if (!waiting) return false;
      const resolve = waiting.shift();
      if (waiting.length === 0) this.oks.delete(m[1]);
      resolve(m);
      return true;
    }
    const sub = this.subs.get(m[1]);
    if (!sub) return false;
    if (m[0] === 'EVENT') sub.events.push(m[2]);
    else if (m[0] === 'EOSE') sub.end();
    else if (m[0] === 'CLOSED') sub.end(new Error(`CLOSED ${m[2]}`));
    else return false;
    return true;
  }

  send(x) {
    this.ws.send(typeof x === 'string' ? x : JSON.stringify(x));
  }

  // Resolves with the next frame (raw text) whose parsed form passes `pred`;
  // frames before it that do not match are kept for later calls.
  next(pred = () => true, timeout = 5000) {
    return new Promise((resolve, reject) => {
      const tryTake = () => {
        for (let i = 0; i < this.frames.length; i++) {
          let parsed;
          try {
            parsed = JSON.parse(this.frames[i]);
          } catch {
            parsed = undefined;
          }
          if (pred(parsed, this.frames[i])) {
            const [raw] = this.frames.splice(i, 1);
            clearTimeout(timer);
            resolve({ msg: parsed, raw });
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== tryTake);
        reject(new Error(`timed out; frames so far: ${JSON.stringify(this.frames)}`));
      }, timeout);
      if (!tryTake()) this.waiters.push(tryTake);
    });
  }

  label(l, timeout) {
    return this.next((m) => Array.isArray(m) && m[0] === l, timeout);
  }

  // Sends EVENT (or another label, such as AUTH) and gives back
  // [accepted, reason] from its OK. Calls for one id take its OKs in turn.
  publish(ev, label = 'EVENT', timeout = 10000) {
    return new Promise((resolve, reject) => {
      const waiting = this.oks.get(ev.id) ?? [];
      const answer = (m) => {
        clearTimeout(timer);
        resolve(m.slice(2));
      };
      const timer = setTimeout(() => {
        const rest = (this.oks.get(ev.id) ?? []).filter((w) => w !== answer);
        if (rest.length) this.oks.set(ev.id, rest);
        else this.oks.delete(ev.id);
        reject(new Error(`no OK for ${ev.id}`));
      }, timeout);
      waiting.push(answer);
      this.oks.set(ev.id, waiting);
      this.send([label, ev]);
    });
  }

  // The stored events for `filter`, in the order received up to EOSE; the
  // subscription is closed then. A CLOSED answer rejects.
  query(filter, timeout = 10000) {
    const id = crypto.randomBytes(6).toString('hex');
    return new Promise((resolve, reject) => {
      const sub = { events: [] };
      const timer = setTimeout(() => sub.end(new Error(`no EOSE for ${JSON.stringify(filter)}`)), timeout);
      sub.end = (err) => {
        clearTimeout(timer);
        this.subs.delete(id);
        this.send(['CLOSE', id]);
        if (err) reject(err);
        else resolve(sub.events);
      };
      this.subs.set(id, sub);
      this.send(['REQ', id, filter]);
    });
  }

  async ids(filter) {
    return (await this.query(filter)).map((e) => e.id);
  }

  // Reads the challenge and, given a secret key, answers it with a login
  // for relayURL; gives back the OK message (nothing without a key).
  async login(relayURL, sk) {
    this.challenge = (await this.label('AUTH')).msg[1];
    if (!sk) return undefined;
    const ev = finalizeEvent(
      { kind: 22242, created_at: Math.floor(Date.now() / 1000), tags: [['relay', relayURL], ['challenge', this.challenge]], content: '' },
      sk,
    );
    this.send(['AUTH', ev]);
    return (await this.next((m) => m[0] === 'OK' && m[1] === ev.id)).msg;
  }

  close() {
    this.ws.close();
  }
}

export function openSocket(port, host, { path: p = '/', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}${p}`, { headers: { ...headers, host }, perMessageDeflate: false });
    const client = new Client(ws);
    ws.on('open', () => resolve(client));
    ws.on('error', reject);
    ws.on('unexpected-response', (req, res) => reject(new Error(`unexpected response ${res.statusCode}`)));
  });
}

// A server with one tenant whose host is localhost:<port>, as a user's app
// reaches it; `extra` follows the [info] table's pubkey line and `env` adds
// to the server's environment. Gives the started server and the relay URL.
export async function startLocalTenant(name, ownerPk, extra = '', env = {}) {
  const port = await freePort();
  const s = new Server({ port, env });
  const secret = crypto.randomBytes(32).toString('hex');
  s.writeTenant(`${name}.toml`, `host = "localhost:${port}"\nschema = "${name}"\nsecret = "${secret}"\n\n[info]\npubkey = "${ownerPk}"\n${extra}`);
  await s.start();
  await s.waitForLog(new RegExp(`: Loaded ${name}\\.toml$`));
  return { s, url: `ws://localhost:${port}` };
}

export function tenantToml({ host, schema, secret, owner, extra = '' }) {
  return `host = "${host}"\nschema = "${schema}"\nsecret = "${secret}"\n\n[info]\nname = "${schema}"\npubkey = "${owner}"\n${extra}`;
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Reconciliation (NIP-77) as a client holding nothing: its first message
// (version, the infinite bound, an empty id list), and the ids of a server
// reply that answers it with one id list.
export const EMPTY_NEG_CLIENT = '6100000200';
export function negIdList(reply) {
  assert.equal(reply.slice(0, 8), '61000002', reply);
  let pos = 8;
  let count = 0;
  for (;;) {
    const b = parseInt(reply.slice(pos, pos + 2), 16);
    pos += 2;
    count = count * 128 + (b & 0x7f);
    if (b < 0x80) break;
  }
  const ids = [];
  for (let i = 0; i < count; i++) ids.push(reply.slice(pos + 64 * i, pos + 64 * (i + 1)));
  assert.equal(pos + 64 * count, reply.length);
  return ids;
}

// A throwaway nats-server on free loopback ports (clients and monitoring),
// stopped by its pid. `subjects()` lists the subjects its clients have
// taken, once per subscription; `start()` brings a stopped one back on the
// same ports.
export async function startNats() {
  const port = await freePort();
  const monitor = await freePort();
  const bin = ['', ...(process.env.PATH ?? '').split(':'), '/usr/sbin', '/usr/local/sbin']
    .filter(Boolean)
    .map((d) => path.join(d, 'nats-server'))
    .find((p) => fs.existsSync(p)) ?? 'nats-server';
  const nats = {
    url: `nats://127.0.0.1:${port}`,
    pid: undefined,
    async start() {
      const proc = spawn(bin, ['-a', '127.0.0.1', '-p', String(port), '-m', String(monitor)], { stdio: ['ignore', 'ignore', 'pipe'] });
      nats.proc = proc;
      nats.pid = proc.pid;
      nats.exited = new Promise((resolve) => proc.on('exit', resolve));
      await new Promise((resolve, reject) => {
        let log = '';
        const timer = setTimeout(() => reject(new Error(`nats-server did not start:\n${log}`)), 10000);
        proc.stderr.on('data', (c) => {
          log += c;
          if (log.includes('Server is ready')) {
            clearTimeout(timer);
            resolve();
          }
        });
        proc.on('exit', () => reject(new Error(`nats-server ended:\n${log}`)));
      });
      return nats;
    },
    async stop() {
      if (!nats.proc || nats.proc.exitCode !== null || nats.proc.signalCode !== null) return;
      process.kill(nats.pid, 'SIGTERM');
      await nats.exited;
    },
    async subjects() {
      const res = await httpRequest(monitor, `127.0.0.1:${monitor}`, { path: '/subsz?subs=1&limit=10000' });
      return (JSON.parse(res.body).subscriptions_list ?? []).map((s) => s.subject);
    },
  };
  return nats.start();
}
