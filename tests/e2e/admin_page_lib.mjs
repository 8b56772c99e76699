// What the administration page's test and its screenshot script share: a
// tenant with management, blobs and groups on; the calls its people make
// from Node (the management RPC, events over the relay, uploads through
// blossom-client-sdk); and headless Chromium with a test signer injected as
// window.nostr, signing in Node over a real key.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';
import { Actions, createUploadAuth } from 'blossom-client-sdk';
import { finalizeEvent, getPublicKey } from 'nostr-tools/pure';
import { Server, freePort, tempDir } from './lib.mjs';

export const hex = (b) => Buffer.from(b).toString('hex');
export const now = () => Math.floor(Date.now() / 1000);
const sha256 = (s) => crypto.createHash('sha256').update(s).digest('hex');

// A server with one tenant on localhost:<port> (the host a browser and
// nostr-tools reach without help). `roleKeys` become members through a
// role without rights.
export async function startAdminTenant({ ownerPk, roleKeys = [], name = 'Garden Club', description = '' }) {
  const port = await freePort();
  const s = new Server({ port });
  const host = `localhost:${port}`;
  const keys = roleKeys.map((k) => `"${k}"`).join(', ');
  s.writeTenant(
    'club.toml',
    `host = "${host}"
schema = "club"
secret = "${hex(crypto.randomBytes(32))}"

[info]
name = "${name}"
description = "${description}"
pubkey = "${ownerPk}"

[management]
enabled = true

[blossom]
enabled = true

[groups]
enabled = true

[roles.friends]
pubkeys = [${keys}]
`,
  );
  await s.start();
  await s.waitForLog(/: Loaded club\.toml$/);
  return { s, host, origin: `http://${host}`, relayURL: `ws://${host}` };
}

// One management call as a script would make it; gives the parsed answer.
export async function rpc(s, host, sk, method, params = []) {
  const body = JSON.stringify({ method, params });
  const token = finalizeEvent({
    kind: 27235,
    created_at: now(),
    tags: [['u', `http://${host}/`], ['method', 'POST'], ['payload', sha256(body)]],
    content: '',
  }, sk);
  const res = await s.request(host, {
    method: 'POST',
    headers: { 'content-type': 'application/nostr+json+rpc', authorization: `Nostr ${Buffer.from(JSON.stringify(token)).toString('base64')}` },
    body,
  });
  assert.equal(res.status, 200, res.body);
  return JSON.parse(res.body);
}

// A connection logged in as sk.
export async function connect(s, host, sk) {
  const c = await s.ws(host);
  const ok = await c.login(`ws://${host}/`, sk);
  assert.equal(ok[2], true, JSON.stringify(ok));
  return c;
}

export const sign = (sk, { kind = 1, tags = [], content = '', created_at = now() } = {}) =>
  finalizeEvent({ kind, created_at, tags, content }, sk);

// A group made by a key that may manage, with `members` put in.
export async function makeGroup(c, sk, id, { name, about, flags = [], members = [] }) {
  const tags = [['h', id], ['name', name], ['about', about], ...flags.map((f) => [f])];
  assert.deepEqual(await c.publish(sign(sk, { kind: 9007, tags })), [true, '']);
  if (members.length === 0) return;
  const put = sign(sk, { kind: 9000, tags: [['h', id], ...members.map((pk) => ['p', pk])] });
  assert.deepEqual(await c.publish(put), [true, '']);
}

// A blob a member keeps, uploaded as an app would.
export async function uploadBlob(origin, sk, bytes, type = 'application/octet-stream') {
  const signer = async (draft) => finalizeEvent(draft, sk);
  return Actions.uploadBlob(origin, new Blob([bytes], { type }), {
    auth: true,
    onAuth: (_server, hash) => createUploadAuth(signer, hash),
  });
}

// Debian's chromium, found on PATH or named by CHROMIUM.
export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, 'chromium');
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return file;
    } catch {
      // not here
    }
  }
  return null;
}

// Headless Chromium on a fresh profile, reaching loopback names only.
export async function launchBrowser() {
  const executablePath = findChromium();
  assert.ok(executablePath, 'chromium not found: scripts/setup installs it, or set CHROMIUM to its path');
  const profile = tempDir('pylon-chromium-');
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-extensions', '--no-proxy-server',
    `--user-data-dir=${profile}`,
    // Every name but localhost and its subdomains resolves to nothing.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE *.localhost',
  ];
  // Chromium's sandbox refuses to start as root.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath, headless: true, args, userDataDir: profile });
  return {
    browser,
    async close() {
      await browser.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A test signer as the page's window.nostr: the key lives in Node (set
// `signer.sk`, null for a signer that refuses), and every event the page
// has signed is kept in `signer.signed`.
export function testSigner(sk = null) {
  return { sk, signed: [] };
}

export async function installSigner(page, signer) {
  await page.exposeFunction('__testSignerPublicKey', () => {
    if (!signer.sk) throw new Error('no key');
    return getPublicKey(signer.sk);
  });
  await page.exposeFunction('__testSignerSign', (template) => {
    if (!signer.sk) throw new Error('no key');
    const ev = finalizeEvent(template, signer.sk);
    signer.signed.push(ev);
    return JSON.parse(JSON.stringify(ev));
  });
  await page.evaluateOnNewDocument(() => {
    window.nostr = {
      getPublicKey: () => window.__testSignerPublicKey(),
      signEvent: (template) => window.__testSignerSign(template),
    };
  });
}

// What a page reports that it should not: policy violations, console
// errors and uncaught exceptions.
export async function watchPage(page) {
  const seen = { violations: [], console: [], errors: [] };
  await page.exposeFunction('__reportViolation', (text) => seen.violations.push(text));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`));
  });
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy/i.test(m.text())) seen.console.push(m.text());
  });
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  return seen;
}

// The admin page, loaded and ready for a click on "Log in".
export async function openAdmin(page, origin) {
  const res = await page.goto(`${origin}/admin`, { waitUntil: 'load' });
  assert.equal(res.status(), 200);
  await page.waitForSelector('body[data-ready="true"]');
  return res;
}

// Logs in with the page's button and waits for everything to be read.
export async function logIn(page) {
  await page.click('#login-button');
  await page.waitForSelector('body[data-reads]');
}

// The text of one element, or null when there is none.
export const textOf = (page, selector) =>
  page.$eval(selector, (e) => e.textContent.trim()).catch(() => null);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
