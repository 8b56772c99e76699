// Screenshots of a tenant's administration page, as the README shows it: a
// tenant with members, bans, groups and blobs, the page logged in as its
// owner with an invite code asked for, at a desktop and a phone width, in
// the light and the dark scheme.
//
//   node tests/e2e/admin_screenshots.mjs [folder]   (from the source tree,
//   after `make build` and `npm ci` in tests/; writes docs/ by default)
//
// The page's test runs it too, into the build folder.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import assert from 'node:assert/strict';
import { pathToFileURL } from 'node:url';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import {
  connect, installSigner, launchBrowser, logIn, makeGroup, openAdmin, rpc, sign, startAdminTenant,
  testSigner, uploadBlob, watchPage,
} from './admin_page_lib.mjs';

// The desktop shots hold the whole page; the phone shots its first screen,
// at the phone's pixel density.
export const SHOTS = [
  { name: 'admin-desktop-light.png', width: 1280, height: 900, scale: 1, full: true, scheme: 'light' },
  { name: 'admin-desktop-dark.png', width: 1280, height: 900, scale: 1, full: true, scheme: 'dark' },
  { name: 'admin-phone-light.png', width: 390, height: 844, scale: 2, full: false, scheme: 'light' },
  { name: 'admin-phone-dark.png', width: 390, height: 844, scale: 2, full: false, scheme: 'dark' },
];

// Writes SHOTS into `outDir`; gives what the page reported that it should
// not (policy violations, console errors, exceptions).
export async function takeScreenshots(outDir) {
  fs.mkdirSync(outDir, { recursive: true });
  const ownerSk = generateSecretKey();
  const friends = [generateSecretKey(), generateSecretKey(), generateSecretKey()];
  const spammerSk = generateSecretKey();
  const t = await startAdminTenant({
    ownerPk: getPublicKey(ownerSk),
    roleKeys: [...friends, spammerSk].map((sk) => getPublicKey(sk)),
    name: 'Garden Club',
    description: 'Notes, photos and seed swaps from the community garden',
  });
  let b;
  try {
    const c = await connect(t.s, t.host, ownerSk);
    await makeGroup(c, ownerSk, 'seed-swap', {
      name: 'Seed swap', about: 'What you have, what you need', flags: ['closed'],
      members: friends.slice(0, 2).map((sk) => getPublicKey(sk)),
    });
    await makeGroup(c, ownerSk, 'board', {
      name: 'Board', about: 'Plans and money', flags: ['private', 'hidden'], members: [getPublicKey(friends[0])],
    });
    c.close();
    await uploadBlob(t.origin, friends[0], crypto.randomBytes(240_000));
    await uploadBlob(t.origin, friends[0], crypto.randomBytes(1_800_000));
    await uploadBlob(t.origin, friends[1], crypto.randomBytes(56_000));
    const ban = await rpc(t.s, t.host, ownerSk, 'banpubkey', [getPublicKey(spammerSk), 'Posted spam links']);
    assert.deepEqual(ban, { result: true });
    const offTopic = sign(friends[2], { content: 'buy my stuff' });
    assert.deepEqual(await rpc(t.s, t.host, ownerSk, 'banevent', [offTopic.id, 'Off topic']), { result: true });

    b = await launchBrowser();
    const page = await b.browser.newPage();
    const seen = await watchPage(page);
    await installSigner(page, testSigner(ownerSk));
    await page.setViewport({ width: SHOTS[0].width, height: SHOTS[0].height });
    await openAdmin(page, t.origin);
    await logIn(page);
    await page.click('#invite-button');
    await page.waitForSelector('#invite-result:not([hidden])');
    await page.click('[data-group="seed-swap"] summary');

    for (const shot of SHOTS) {
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: shot.scheme }]);
      await page.setViewport({ width: shot.width, height: shot.height, deviceScaleFactor: shot.scale });
      // Nothing wider than the screen: no sideways scrolling on a phone.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${shot.name}: ${overflow} px wider than the window`);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(outDir, shot.name), fullPage: shot.full });
    }
    return seen;
  } finally {
    if (b) await b.close();
    await t.s.stop('SIGKILL');
    t.s.cleanup();
  }
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) {
  const outDir = path.resolve(process.argv[2] || 'docs');
  const seen = await takeScreenshots(outDir);
  for (const shot of SHOTS) console.log(path.join(outDir, shot.name));
  const problems = [...seen.violations, ...seen.console, ...seen.errors];
  if (problems.length) {
    console.error(problems.join('\n'));
    process.exit(1);
  }
}
