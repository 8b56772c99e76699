// A tenant's home page in a real browser (headless Chromium): what a
// visitor learns there, the relay's name, description, owner, how to join
// and which NIPs work, read from the page after its script ran. A
// screenshot is kept in the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { npubEncode } from 'nostr-tools/nip19';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { Server, tempDir } from './lib.mjs';

const HOST = 'home.test';
const owner = getPublicKey(generateSecretKey());

// Debian's package, installed here when missing and possible.
function findChromium() {
  const have = () => spawnSync('chromium', ['--version'], { encoding: 'utf8' }).status === 0;
  if (have()) return null;
  if (process.getuid?.() !== 0) return 'chromium is not installed and installing it needs root';
  const r = spawnSync('apt-get', ['install', '-y', '-q', '--no-install-recommends', 'chromium'], {
    encoding: 'utf8',
    env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' },
  });
  if (r.status !== 0 || !have()) return `chromium could not be installed: ${(r.stderr || '').trim().split('\n').at(-1)}`;
  return null;
}
const skip = findChromium() || false;
if (skip) console.log(`# skipped: ${skip}`);

let s;
let profile;
before(async () => {
  if (skip) return;
  s = new Server();
  s.writeTenant(
    'home.toml',
    `host = "${HOST}"\nschema = "home"\nsecret = "${'cd'.repeat(32)}"\n\n[info]\nname = "Garden Club"\ndescription = "Notes & photos from the garden <b>club</b>"\npubkey = "${owner}"\n\n[push]\nenabled = true\n`,
  );
  await s.start();
  await s.waitForLog(/: Loaded home\.toml$/);
  profile = tempDir('pylon-chromium-');
});

after(async () => {
  if (s) {
    await s.stop('SIGKILL');
    s.cleanup();
  }
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
});

// Chromium on the tenant's URL, with that one name resolved to the server
// and every other name to nothing: the browser reaches loopback only.
function chromium(...args) {
  const r = spawnSync(
    'chromium',
    [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-proxy-server',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--disable-extensions',
      `--user-data-dir=${profile}`,
      `--host-resolver-rules=MAP ${HOST} 127.0.0.1:${s.port}, MAP * ~NOTFOUND`,
      '--virtual-time-budget=10000',
      ...args,
      `http://${HOST}/`,
    ],
    { encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(r.status, 0, r.stderr);
  return r.stdout;
}

const text = (html, id) => {
  const m = html.match(new RegExp(`<[a-z0-9]+ [^>]*id="${id}"[^>]*>([\\s\\S]*?)</`));
  return m && m[1].replace(/<[^>]+>/g, '').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').trim();
};

test('a visitor sees the relay, its owner, how to join and its NIPs', { skip }, async () => {
  const doc = JSON.parse((await s.request(HOST, { headers: { accept: 'application/nostr+json' } })).body);
  const html = chromium('--dump-dom');
  const cases = [
    ['name', 'Garden Club'],
    ['description', 'Notes & photos from the garden <b>club</b>'],
    ['owner-hex', owner],
    ['owner-npub', npubEncode(owner)],
    ['ws-url', `ws://${HOST}`],
  ];
  for (const [id, want] of cases) assert.equal(text(html, id), want, id);
  assert.doesNotMatch(html, /id="load-error"(?![^>]*hidden)/, 'the document was read');
  assert.match(html.replace(/<[^>]+>/g, '').replace(/\s+/g, ' '), /To become a member, ask a member for an invite code, or ask the owner shown below\. Your app joins with the code \(a join request, NIP-43\), and members whose role allows it get codes to share from their app\./);
  const shown = [...html.matchAll(/<span class="nip-number">NIP-([0-9A-F]{2})<\/span>/g)].map((m) => m[1]);
  // The numbered NIPs and the push NIP, which the document names apart.
  assert.equal(doc.push_nip, '9a');
  const listed = [...doc.supported_nips, doc.push_nip];
  const want = [...new Set(listed.map((n) => String(n).toUpperCase().padStart(2, '0')))].sort(
    (a, b) => parseInt(a, 16) - parseInt(b, 16),
  );
  assert.deepEqual(shown, want);
  for (const nip of ['11', '42', '50', '9A']) assert.ok(shown.includes(nip), `${nip} in ${shown.join(',')}`);
  assert.match(html, /NIP-9A<\/span><span class="nip-title">Push notifications</);
  // Neither blobs nor groups here: nothing beyond the relay to offer. The
  // way to the administration page is always there.
  assert.match(html, /<section [^>]*id="offers"[^>]* hidden/);
  assert.match(html, /<a href="\/admin" id="admin-link">administration page<\/a>/);

  const shot = path.join(process.env.PYLON_BUILD || 'build', 'home_page.png');
  fs.rmSync(shot, { force: true });
  chromium(`--screenshot=${shot}`, '--window-size=1000,1400', '--hide-scrollbars');
  assert.ok(fs.statSync(shot).size > 1000, 'screenshot written');
});
