// A tenant's administration page in headless Chromium, with a test signer
// as window.nostr over real keys: the page's policy, login and refusal,
// what the owner sees (members, bans, groups, blob usage), and what the
// owner does there, checked from the outside: a banned member's next REQ,
// the information document and the home page after a rename, a newcomer
// joining with the invite code through nostr-tools.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import WebSocket from 'ws';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { generateSecretKey, getPublicKey, finalizeEvent } from 'nostr-tools/pure';
import { noteEncode, npubEncode } from 'nostr-tools/nip19';
import {
  connect, installSigner, launchBrowser, logIn, makeGroup, now, openAdmin, rpc, sign, startAdminTenant,
  testSigner, textOf, uploadBlob, watchPage,
} from './admin_page_lib.mjs';
import { SHOTS, takeScreenshots } from './admin_screenshots.mjs';

useWebSocketImplementation(WebSocket);

const ownerSk = generateSecretKey();
const owner = getPublicKey(ownerSk);
const memberSk = generateSecretKey();
const member = getPublicKey(memberSk);
const newcomerSk = generateSecretKey();
const newcomer = getPublicKey(newcomerSk);
const BLOB = crypto.randomBytes(3000);

let t;
let b;
const watched = [];

before(async () => {
  t = await startAdminTenant({ ownerPk: owner, roleKeys: [member] });
  const c = await connect(t.s, t.host, ownerSk);
  await makeGroup(c, ownerSk, 'seeds', { name: 'Seed swap', about: 'What you have', flags: ['private', 'closed'], members: [member] });
  c.close();
  await uploadBlob(t.origin, memberSk, BLOB);
  b = await launchBrowser();
});

after(async () => {
  if (b) await b.close();
  if (t) {
    await t.s.stop('SIGKILL');
    t.s.cleanup();
  }
});

// A fresh page (its own cookies and storage), watched for policy
// violations and errors, with the test signer when one is given.
async function newPage(signer) {
  const context = await b.browser.createBrowserContext();
  const page = await context.newPage();
  watched.push(await watchPage(page));
  if (signer) await installSigner(page, signer);
  await page.setViewport({ width: 1200, height: 900 });
  return page;
}

// The owner's page, logged in.
let ownerPage;
let ownerSigner;
async function asOwner() {
  if (ownerPage) return ownerPage;
  ownerSigner = testSigner(ownerSk);
  ownerPage = await newPage(ownerSigner);
  await openAdmin(ownerPage, t.origin);
  // By keyboard: the button takes Enter.
  await ownerPage.focus('#login-button');
  await ownerPage.keyboard.press('Enter');
  await ownerPage.waitForSelector('body[data-reads]');
  return ownerPage;
}

const listed = (page, list) => page.$$eval(`#${list} > li`, (items) => items.map((i) => i.dataset.pubkey || i.dataset.id));
const entryTexts = (page, selector) => page.$$eval(`${selector} code.value`, (codes) => codes.map((c) => c.textContent));
const reads = (page) => page.$eval('body', (body) => Number(body.dataset.reads || 0));

test('the page comes with a strict policy of its own and no inline script or style', async () => {
  const res = await t.s.request(t.host, { path: '/admin' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
  assert.equal(
    res.headers['content-security-policy'],
    `default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' https:; connect-src 'self' ws://${t.host} wss://${t.host}; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'`,
  );
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  assert.equal(res.headers['referrer-policy'], 'no-referrer');
  assert.doesNotMatch(res.body, /<script(?![^>]*\ssrc=)/, 'no inline script');
  assert.doesNotMatch(res.body, /<style|\sstyle=|\son[a-z]+=/, 'no inline style or handler');
  // Modules load only with a script type.
  const main = await t.s.request(t.host, { path: '/static/admin/main.js' });
  assert.equal(main.status, 200);
  assert.equal(main.headers['content-type'], 'text/javascript; charset=utf-8');
});

test('without a signer the page says how to get one', async () => {
  const page = await newPage(null);
  await openAdmin(page, t.origin);
  assert.equal(await page.$eval('#no-signer', (e) => e.hidden), true);
  await page.click('#login-button');
  await page.waitForSelector('#no-signer:not([hidden])');
  assert.equal(
    (await textOf(page, '#no-signer-help')).replace(/\s+/g, ' '),
    'A signer is a browser extension that keeps your Nostr key and signs for the pages you allow, such as nos2x or Alby. Install one, add the key you manage this relay with, then reload this page and log in.',
  );
  assert.equal(await page.$eval('#console', (e) => e.hidden), true);

  // A signer that gives no key.
  const refusing = await newPage(testSigner(null));
  await openAdmin(refusing, t.origin);
  await refusing.click('#login-button');
  await refusing.waitForSelector('#login-error:not([hidden])');
  assert.equal(await textOf(refusing, '#login-error'), 'The signer gave no key: no key');
});

test('a tenant without management says so to its owner', async () => {
  const host = `plain.localhost:${t.s.port}`;
  const from = t.s.mark();
  t.s.writeTenant('plain.toml', `host = "${host}"\nschema = "plain"\nsecret = "${'ab'.repeat(32)}"\n\n[info]\npubkey = "${owner}"\n`);
  await t.s.waitForLog(/: Loaded plain\.toml$/, { from });
  const page = await newPage(testSigner(ownerSk));
  await openAdmin(page, `http://${host}`);
  await page.click('#login-button');
  await page.waitForSelector('#management-off:not([hidden])');
  assert.equal(
    (await textOf(page, '#management-off')).replace(/\s+/g, ' '),
    "Management is switched off for this relay. Its operator turns it on with enabled = true under [management] in the relay's file.",
  );
  assert.equal(await page.$eval('#console', (e) => e.hidden), true);
});

test('a key that may not manage is refused with the relay\'s own text', async () => {
  for (const [who, sk] of [['a member', memberSk], ['a stranger', generateSecretKey()]]) {
    const page = await newPage(testSigner(sk));
    await openAdmin(page, t.origin);
    await page.click('#login-button');
    await page.waitForSelector('#refusal:not([hidden])');
    assert.equal(await textOf(page, '#refusal-text'), 'blocked: only relay admins can manage this relay.', who);
    assert.equal(await page.$eval('#console', (e) => e.hidden), true, who);
  }
});

test('the owner sees the members, the groups and what each member keeps', async () => {
  const page = await asOwner();
  assert.equal(await textOf(page, '#whoami'), npubEncode(owner));
  const members = (await rpc(t.s, t.host, ownerSk, 'listallowedpubkeys')).result.map((m) => m.pubkey);
  assert.equal(members.length, 3);
  assert.deepEqual(await listed(page, 'members'), members);
  assert.deepEqual(await entryTexts(page, `#members [data-pubkey="${member}"]`), [npubEncode(member), member]);
  assert.equal(await textOf(page, `#members [data-pubkey="${member}"] .usage`), '1 blob, 3.0 kB');
  assert.equal(await textOf(page, `#members [data-pubkey="${owner}"] .usage`), 'No blobs');
  assert.equal(await textOf(page, '#usage-summary'), '1 blob kept by members, 3.0 kB in all.');
  assert.equal(await textOf(page, '#media-address'), `https://${t.host}`);
  assert.equal(await textOf(page, '#members-count'), '(3)');
  assert.equal(await textOf(page, '#banned-keys-empty'), 'No key is banned.');

  const group = '#groups [data-group="seeds"]';
  assert.equal(await textOf(page, `${group} h3`), 'Seed swap');
  assert.equal(await textOf(page, `${group} .about`), 'What you have');
  assert.deepEqual(await page.$$eval(`${group} .flags .badge`, (e) => e.map((x) => x.textContent)), ['private', 'closed']);
  assert.deepEqual(await entryTexts(page, group), [npubEncode(member)]);

  // Each management call went out as an HTTP authorization for the relay's
  // URL, its method and the body's digest; the page held no key.
  const tokens = ownerSigner.signed.filter((e) => e.kind === 27235);
  assert.ok(tokens.length >= 4, `${tokens.length} tokens`);
  for (const ev of tokens) {
    assert.deepEqual(ev.tags.slice(0, 2), [['u', `${t.origin}/`], ['method', 'POST']]);
    assert.match(ev.tags[2][1], /^[0-9a-f]{64}$/);
    assert.equal(ev.tags[2][0], 'payload');
  }
  assert.ok(ownerSigner.signed.some((e) => e.kind === 22242), 'logged in to the relay for the groups');
  assert.equal(await page.evaluate(() => Object.keys(localStorage).length + Object.keys(sessionStorage).length), 0);
});

test('the forms refuse what is no key or event id', async () => {
  const page = await asOwner();
  const cases = [
    ['#key-input', '#ban-key', '#key-status', 'That is not a public key: paste an npub or 64 hex digits.'],
    ['#key-input', '#allow-key', '#key-status', 'That is not a public key: paste an npub or 64 hex digits.'],
    ['#event-input', '#ban-event', '#event-status', 'That is not an event id: paste a note or 64 hex digits.'],
  ];
  for (const [input, button, status, want] of cases) {
    await page.$eval(input, (e) => { e.value = ''; });
    // "b" is no bech32 letter.
    await page.type(input, npubEncode(member).slice(0, -1) + 'b');
    await page.click(button);
    assert.equal(await textOf(page, status), want, button);
    assert.equal(await page.$eval(status, (e) => e.classList.contains('error')), true);
  }
  await page.$eval('#key-input', (e) => { e.value = ''; });
  await page.$eval('#event-input', (e) => { e.value = ''; });
});

test('a key banned from the page is refused at its next REQ, and the lists show it', async () => {
  const page = await asOwner();
  const c = await connect(t.s, t.host, memberSk);
  c.send(['REQ', 'before', { kinds: [1] }]);
  await c.label('EOSE');

  await page.type('#key-input', npubEncode(member));
  await page.type('#key-reason', 'Posted spam links');
  await page.click('#ban-key');
  await page.waitForSelector(`#banned-keys [data-pubkey="${member}"]`);
  assert.equal(await textOf(page, '#key-status'), `Banned ${npubEncode(member).slice(0, 12)}…${npubEncode(member).slice(-6)}.`);
  assert.ok(!(await listed(page, 'members')).includes(member));
  assert.equal(await textOf(page, `#banned-keys [data-pubkey="${member}"] .reason-text`), 'Posted spam links');
  assert.deepEqual((await rpc(t.s, t.host, ownerSk, 'listbannedpubkeys')).result, [{ pubkey: member, reason: 'Posted spam links' }]);

  c.send(['REQ', 'after', { kinds: [1] }]);
  assert.deepEqual((await c.next((m) => m[0] === 'CLOSED' && m[1] === 'after')).msg,
    ['CLOSED', 'after', 'restricted: you are not a member of this relay']);
  c.close();

  // And let back in from the banned list.
  await page.click(`#banned-keys [data-pubkey="${member}"] button.allow`);
  await page.waitForSelector(`#members [data-pubkey="${member}"]`);
  assert.deepEqual(await listed(page, 'banned-keys'), []);
  assert.equal(await textOf(page, '#banned-keys-status'), `Allowed ${npubEncode(member).slice(0, 12)}…${npubEncode(member).slice(-6)}: it is a member.`);
  assert.deepEqual((await rpc(t.s, t.host, ownerSk, 'listbannedpubkeys')).result, []);
  const again = await connect(t.s, t.host, memberSk);
  again.send(['REQ', 'back', { kinds: [1] }]);
  await again.next((m) => m[0] === 'EOSE' && m[1] === 'back');
  again.close();
});

test('an event banned from the page is gone and refused, until it is allowed', async () => {
  const page = await asOwner();
  const c = await connect(t.s, t.host, memberSk);
  const note = sign(memberSk, { content: 'buy my stuff' });
  assert.deepEqual(await c.publish(note), [true, '']);

  await page.type('#event-input', noteEncode(note.id));
  await page.type('#event-reason', 'Off topic');
  await page.click('#ban-event');
  await page.waitForSelector(`#banned-events [data-id="${note.id}"]`);
  assert.deepEqual(await entryTexts(page, `#banned-events [data-id="${note.id}"]`), [noteEncode(note.id), note.id]);
  assert.equal(await textOf(page, `#banned-events [data-id="${note.id}"] .reason-text`), 'Off topic');
  assert.deepEqual((await rpc(t.s, t.host, ownerSk, 'listbannedevents')).result, [{ id: note.id, reason: 'Off topic' }]);
  assert.deepEqual(await c.publish(note), [false, 'restricted: this event has been banned from this relay']);

  await page.click(`#banned-events [data-id="${note.id}"] button.allow`);
  await page.waitForSelector('#banned-events-empty:not([hidden])');
  assert.deepEqual(await listed(page, 'banned-events'), []);
  assert.deepEqual(await c.publish(note), [true, '']);
  c.close();
});

test('a rename from the page reaches the document and the home page', async () => {
  const page = await asOwner();
  const fields = [
    ['#info-name', 'Seed Library'],
    ['#info-description', 'Swaps & <b>notes</b>'],
    ['#info-icon', '/static/icon.svg'],
  ];
  for (const [id, value] of fields) {
    await page.$eval(id, (e) => { e.value = ''; });
    await page.type(id, value);
  }
  await page.click('#info-save');
  await page.waitForFunction(() => document.getElementById('info-status').textContent.startsWith('Saved:'), { timeout: 20000 });
  assert.equal(await textOf(page, '#info-status'), 'Saved: the relay shows the new details.');
  assert.equal(await textOf(page, '#name'), 'Seed Library');

  const doc = JSON.parse((await t.s.request(t.host, { headers: { accept: 'application/nostr+json' } })).body);
  assert.equal(doc.name, 'Seed Library');
  assert.equal(doc.description, 'Swaps & <b>notes</b>');
  assert.equal(doc.icon, `${t.origin}/static/icon.svg`);
  assert.equal(doc.blossom, `https://${t.host}`);

  // The home page, in the same browser: the new details as text, what the
  // relay offers beyond itself, and the way here.
  const home = await newPage(null);
  await home.goto(`${t.origin}/`, { waitUntil: 'load' });
  await home.waitForFunction(() => document.getElementById('main').getAttribute('aria-busy') === null);
  assert.equal(await textOf(home, '#name'), 'Seed Library');
  assert.equal(await textOf(home, '#description'), 'Swaps & <b>notes</b>');
  assert.equal(await home.$eval('#description b', () => true).catch(() => false), false, 'the description is text');
  assert.equal(await textOf(home, '#media-url'), `https://${t.host}`);
  assert.equal(await home.$eval('#groups-field', (e) => e.hidden), false);
  assert.equal(await home.$eval('#admin-link', (a) => a.getAttribute('href')), '/admin');
});

test('an invite code from the page lets a newcomer join with nostr-tools', async () => {
  const page = await asOwner();
  await page.click('#invite-button');
  await page.waitForSelector('#invite-result:not([hidden])');
  const code = await textOf(page, '#invite-code');
  assert.match(code, /^[0-9a-z]{8}$/);
  assert.equal(await textOf(page, '#invite-line'), `Join the relay ${t.relayURL} with the invite code ${code}`);

  // The newcomer's app: asked to log in, then refused as a stranger until
  // it joins with the code.
  const app = await Relay.connect(t.relayURL);
  const read = () => new Promise((resolve) => {
    const sub = app.subscribe([{ kinds: [1] }], {
      oneose: () => {
        resolve('eose');
        sub.close();
      },
      onclose: (reason) => resolve(reason),
    });
  });
  assert.equal(await read(), 'auth-required: authentication is required for access');
  await app.auth(async (template) => finalizeEvent(template, newcomerSk));
  assert.equal(await read(), 'restricted: you are not a member of this relay');
  await app.publish(finalizeEvent({ kind: 28934, created_at: now(), tags: [['-'], ['claim', code]], content: '' }, newcomerSk));
  assert.equal(await read(), 'eose');
  app.close();

  // The page reads the newcomer from the server.
  const before = await reads(page);
  await page.click('#reload-button');
  await page.waitForFunction((n) => Number(document.body.dataset.reads) > n, {}, before);
  assert.ok((await listed(page, 'members')).includes(newcomer));
});

test('the screenshots come out at both widths and in both schemes', async () => {
  const out = path.join(process.env.PYLON_BUILD || 'build', 'admin-screenshots');
  fs.rmSync(out, { recursive: true, force: true });
  const seen = await takeScreenshots(out);
  watched.push(seen);
  for (const shot of SHOTS) {
    const png = fs.readFileSync(path.join(out, shot.name));
    assert.equal(png.subarray(1, 4).toString(), 'PNG', shot.name);
    assert.equal(png.readUInt32BE(16), shot.width * shot.scale, shot.name);
  }
});

test('no page broke its policy or reported an error', () => {
  for (const seen of watched) {
    assert.deepEqual(seen.violations, []);
    assert.deepEqual(seen.console, []);
    assert.deepEqual(seen.errors, []);
  }
  assert.ok(watched.length >= 6);
});
