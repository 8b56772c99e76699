// The administration page: log in with the browser's signer, then read and
// change the tenant's state through the management RPC, the information
// document, the relay's WebSocket (groups, invitations) and the blob
// listing. Every change is followed by a fresh read from the server, so the
// page shows the server's state, never its own memory of it.

import { encode, isHex64, readKey } from '/static/lib/bech32.js';
import { announce, wireCopyButtons } from '/static/lib/copy.js';
import { safeURL } from '/static/lib/safe_url.js';
import { LIST_CAP, listAuthorization, usageOf } from './blobs.js';
import { RelayConnection, relayURL } from './relay.js';
import { RpcError, call } from './rpc.js';
import { connectSigner, hasSigner } from './signer.js';
import { badge, busy, copyLine, el, formatBytes, idView, plural, setText, short, show, status } from './view.js';

const $ = (id) => document.getElementById(id);

const DEFAULT_ICON = '/static/icon.svg';
// A change of name, description or icon is saved to the tenant's file and
// shows once the host has reloaded the tenant from it: the document is
// read again until it does, for at most about twelve seconds.
const RELOAD_POLL_MS = 300;
const RELOAD_POLL_TRIES = 40;
// Blob listings asked for at once.
const USAGE_PARALLEL = 4;
const GROUP_FLAGS = ['private', 'closed', 'hidden', 'restricted'];

const session = { doc: {}, signer: null, relay: null };

const message = (e) => (e && e.message ? e.message : String(e));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function readDocument() {
  // The page's own URL is not the document's: ask the relay's.
  const res = await fetch('/', { headers: { Accept: 'application/nostr+json' }, cache: 'no-store' });
  if (!res.ok) throw new Error('status ' + res.status);
  const doc = await res.json();
  if (doc === null || typeof doc !== 'object') throw new Error('not an object');
  return doc;
}

const textField = (doc, key) => (typeof doc[key] === 'string' ? doc[key] : '');
const hasGroups = (doc) => Array.isArray(doc.supported_nips) && doc.supported_nips.map(String).includes('29');
const blobServer = (doc) => (typeof doc.blossom === 'string' && doc.blossom !== '' ? doc.blossom : null);

function showIdentity(doc) {
  const name = textField(doc, 'name').trim() !== '' ? doc.name : 'Nostr relay';
  setText('name', name);
  document.title = `${name}: administration`;
  const icon = $('icon');
  const url = safeURL(doc.icon) || DEFAULT_ICON;
  if (icon.src === new URL(url, location.href).href) return;
  icon.addEventListener('error', () => {
    if (icon.getAttribute('src') !== DEFAULT_ICON) icon.src = DEFAULT_ICON;
  }, { once: true });
  icon.src = url;
}

// ---- Logging in ----

function resetLoginNotices() {
  for (const id of ['no-signer', 'refusal', 'management-off', 'login-error']) show(id, false);
}

async function logIn() {
  resetLoginNotices();
  if (!hasSigner()) {
    show('no-signer');
    return;
  }
  await busy([$('login-button')], async () => {
    let signer;
    try {
      signer = await connectSigner();
    } catch (e) {
      setText('login-error', `The signer gave no key: ${message(e)}`);
      show('login-error');
      return;
    }
    let methods;
    try {
      methods = await call(signer, 'supportedmethods');
    } catch (e) {
      if (e instanceof RpcError) {
        setText('refusal-text', e.message);
        show('refusal');
      } else {
        setText('login-error', `Could not log in: ${message(e)}`);
        show('login-error');
      }
      return;
    }
    // Without management the relay answers every key with no method.
    if (!Array.isArray(methods) || methods.length === 0) {
      show('management-off');
      return;
    }
    session.signer = signer;
    await enterConsole();
  });
}

async function enterConsole() {
  const me = session.signer.pubkey;
  const doc = session.doc;
  show('login', false);
  show('console');
  setText('whoami', encode('npub', me));
  const badges = $('whoami-badges');
  badges.replaceChildren();
  if (doc.pubkey === me) badges.append(badge('owner'));
  else if (doc.self === me) badges.append(badge("relay's own key"));
  else badges.append(badge('manager'));
  fillInfoForm(doc);
  show('groups-section', hasGroups(doc));
  show('media-section', blobServer(doc) !== null);
  if (blobServer(doc)) setText('media-address', blobServer(doc));
  // Keyboard and screen-reader users land on what changed.
  $('session').focus();
  await readAll();
}

async function readAll() {
  await readKeys();
  await readEvents();
  if (hasGroups(session.doc)) await readGroups();
  // How many full reads have ended, for whoever waits on the page.
  document.body.dataset.reads = String(Number(document.body.dataset.reads || 0) + 1);
}

// The one logged-in connection to the relay, opened when first needed.
async function relayConnection() {
  if (!session.relay || session.relay.closed) session.relay = await RelayConnection.open(session.signer);
  return session.relay;
}

// ---- Members and banned keys ----

function roleBadges(hex) {
  const out = [];
  if (hex === session.doc.pubkey) out.push(badge('owner'));
  if (hex === session.doc.self) out.push(badge("relay's own key"));
  if (hex === session.signer.pubkey) out.push(badge('you'));
  return out;
}

async function readKeys() {
  let members;
  let banned;
  try {
    members = (await call(session.signer, 'listallowedpubkeys')).filter((m) => isHex64(m?.pubkey));
    banned = (await call(session.signer, 'listbannedpubkeys')).filter((b) => isHex64(b?.pubkey));
  } catch (e) {
    status('key-status', `Could not read the members: ${message(e)}`, true);
    return;
  }
  renderMembers(members);
  renderBannedKeys(banned);
  if (blobServer(session.doc)) await readUsage(members.map((m) => m.pubkey));
}

function renderMembers(members) {
  setText('members-count', `(${members.length})`);
  const list = $('members');
  list.replaceChildren(...members.map(({ pubkey }) => {
    const fixed = pubkey === session.doc.pubkey || pubkey === session.doc.self;
    const actions = el('div', { class: 'actions' });
    // The owner and the relay's own key are members again at every reload.
    if (!fixed) {
      actions.append(el('button', {
        type: 'button',
        class: 'secondary',
        'aria-label': `Ban ${short(encode('npub', pubkey))}`,
        onclick: () => {
          $('key-input').value = encode('npub', pubkey);
          $('key-reason').focus();
          status('key-status', 'Give a reason if you like, then press Ban key.');
        },
      }, 'Ban…'));
    }
    return el('li', { class: 'entry', 'data-pubkey': pubkey },
      el('div', { class: 'entry-head' }, ...roleBadges(pubkey)),
      idView(pubkey, 'npub'),
      el('p', { class: 'usage', hidden: !blobServer(session.doc) }),
      actions);
  }));
}

function renderBannedKeys(banned) {
  setText('banned-keys-count', `(${banned.length})`);
  show('banned-keys-empty', banned.length === 0);
  $('banned-keys').replaceChildren(...banned.map(({ pubkey, reason }) => {
    const allow = el('button', { type: 'button', class: 'secondary allow' }, 'Allow');
    allow.setAttribute('aria-label', `Allow ${short(encode('npub', pubkey))}`);
    allow.addEventListener('click', () => changeKey('allowpubkey', pubkey, '', 'banned-keys-status'));
    return el('li', { class: 'entry', 'data-pubkey': pubkey },
      idView(pubkey, 'npub'),
      reasonLine(reason),
      el('div', { class: 'actions' }, allow));
  }));
}

function reasonLine(reason) {
  const text = typeof reason === 'string' ? reason : '';
  return text === ''
    ? el('p', { class: 'reason empty' }, 'No reason given')
    : el('p', { class: 'reason' }, 'Reason: ', el('span', { class: 'reason-text' }, text));
}

// Gives whether the relay made the change.
async function changeKey(method, hex, reason, statusId) {
  const buttons = [...document.querySelectorAll('#keys button, #banned-keys-section button')];
  return busy(buttons, async () => {
    try {
      await call(session.signer, method, [hex, reason]);
    } catch (e) {
      status(statusId, message(e), true);
      return false;
    }
    const who = short(encode('npub', hex));
    const done = method === 'banpubkey' ? `Banned ${who}.` : `Allowed ${who}: it is a member.`;
    status(statusId, done);
    announce(done);
    await readKeys();
    return true;
  });
}

async function keyFormAction(method) {
  const hex = readKey('npub', $('key-input').value);
  if (!hex) {
    status('key-status', 'That is not a public key: paste an npub or 64 hex digits.', true);
    $('key-input').focus();
    return;
  }
  if (await changeKey(method, hex, $('key-reason').value.trim(), 'key-status')) {
    $('key-input').value = '';
    $('key-reason').value = '';
  }
}

async function readUsage(keys) {
  status('media-status', 'Reading what members keep…');
  let authorization;
  try {
    authorization = await listAuthorization(session.signer);
  } catch (e) {
    status('media-status', `Could not sign the listing: ${message(e)}`, true);
    return;
  }
  const usage = new Map();
  const failed = [];
  let next = 0;
  async function worker() {
    while (next < keys.length) {
      const key = keys[next++];
      try {
        usage.set(key, await usageOf(key, authorization));
      } catch (e) {
        failed.push(message(e));
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(USAGE_PARALLEL, keys.length) }, worker));

  let blobs = 0;
  let bytes = 0;
  let capped = false;
  for (const item of $('members').children) {
    const u = usage.get(item.dataset.pubkey);
    if (!u) continue;
    blobs += u.count;
    bytes += u.bytes;
    capped ||= u.count >= LIST_CAP;
    item.querySelector('.usage').textContent = u.count === 0
      ? 'No blobs'
      : `${u.count >= LIST_CAP ? 'At least ' : ''}${plural(u.count, 'blob', 'blobs')}, ${formatBytes(u.bytes)}`;
  }
  setText('usage-summary', `${capped ? 'At least ' : ''}${plural(blobs, 'blob', 'blobs')} kept by members, ${formatBytes(bytes)} in all.`);
  show('usage-summary');
  status('media-status', failed.length ? `Some listings failed: ${failed[0]}` : '', failed.length > 0);
}

// ---- Banned events ----

async function readEvents() {
  let banned;
  try {
    banned = (await call(session.signer, 'listbannedevents')).filter((b) => isHex64(b?.id));
  } catch (e) {
    status('event-status', `Could not read the banned events: ${message(e)}`, true);
    return;
  }
  setText('banned-events-count', `(${banned.length})`);
  show('banned-events-empty', banned.length === 0);
  $('banned-events').replaceChildren(...banned.map(({ id, reason }) => {
    const allow = el('button', { type: 'button', class: 'secondary allow' }, 'Allow');
    allow.setAttribute('aria-label', `Allow event ${short(id)}`);
    allow.addEventListener('click', () => changeEvent('allowevent', id, ''));
    return el('li', { class: 'entry', 'data-id': id },
      idView(id, 'note'),
      reasonLine(reason),
      el('div', { class: 'actions' }, allow));
  }));
}

// Gives whether the relay made the change.
async function changeEvent(method, id, reason) {
  const buttons = [...document.querySelectorAll('#banned-events-section button')];
  return busy(buttons, async () => {
    try {
      await call(session.signer, method, [id, reason]);
    } catch (e) {
      status('event-status', message(e), true);
      return false;
    }
    const done = method === 'banevent' ? `Banned event ${short(id)}.` : `Allowed event ${short(id)}.`;
    status('event-status', done);
    announce(done);
    await readEvents();
    return true;
  });
}

async function banEventFromForm(e) {
  e.preventDefault();
  const id = readKey('note', $('event-input').value);
  if (!id) {
    status('event-status', 'That is not an event id: paste a note or 64 hex digits.', true);
    $('event-input').focus();
    return;
  }
  if (await changeEvent('banevent', id, $('event-reason').value.trim())) {
    $('event-input').value = '';
    $('event-reason').value = '';
  }
}

// ---- Name, description and icon ----

const shown = { name: '', description: '', icon: '' };

function fillInfoForm(doc) {
  shown.name = textField(doc, 'name');
  shown.description = textField(doc, 'description');
  shown.icon = textField(doc, 'icon');
  $('info-name').value = shown.name;
  $('info-description').value = shown.description;
  $('info-icon').value = shown.icon;
}

// The document names a path's icon as an absolute URL on the relay's host.
function iconShows(docIcon, wanted) {
  if (wanted === '') return docIcon === '';
  if (/^https?:\/\//i.test(wanted)) return docIcon === wanted;
  return docIcon.endsWith('/' + wanted.replace(/^\/+/, ''));
}

async function saveInfo(e) {
  e.preventDefault();
  const wanted = { name: $('info-name').value, description: $('info-description').value, icon: $('info-icon').value.trim() };
  const changes = [];
  if (wanted.name !== shown.name) {
    changes.push(['changerelayname', wanted.name, (d) => textField(d, 'name') === wanted.name]);
  }
  if (wanted.description !== shown.description) {
    changes.push(['changerelaydescription', wanted.description, (d) => textField(d, 'description') === wanted.description]);
  }
  if (wanted.icon !== shown.icon) {
    changes.push(['changerelayicon', wanted.icon, (d) => iconShows(textField(d, 'icon'), wanted.icon)]);
  }
  if (changes.length === 0) {
    status('info-status', 'Nothing to save: change a field first.');
    return;
  }
  await busy([$('info-save')], async () => {
    for (const [method, value] of changes) {
      try {
        await call(session.signer, method, [value]);
      } catch (e) {
        status('info-status', message(e), true);
        return;
      }
    }
    status('info-status', 'Saved. Waiting for the relay to show the change…');
    for (let i = 0; i < RELOAD_POLL_TRIES; i++) {
      let doc = null;
      try {
        doc = await readDocument();
      } catch {
        // A reload in progress; ask again.
      }
      if (doc && changes.every(([, , seen]) => seen(doc))) {
        session.doc = doc;
        showIdentity(doc);
        fillInfoForm(doc);
        status('info-status', 'Saved: the relay shows the new details.');
        announce('Saved');
        return;
      }
      await sleep(RELOAD_POLL_MS);
    }
    status('info-status', 'Saved, but the relay does not show the change yet. Press Read again in a moment.', true);
  });
}

// ---- Invitation ----

async function getInvite() {
  await busy([$('invite-button')], async () => {
    status('invite-status', 'Asking the relay…');
    let events;
    try {
      const relay = await relayConnection();
      events = await relay.query([{ kinds: [28935], '#p': [session.signer.pubkey] }]);
    } catch (e) {
      status('invite-status', `Could not get an invite code: ${message(e)}`, true);
      return;
    }
    const claim = events.flatMap((ev) => (Array.isArray(ev.tags) ? ev.tags : []))
      .find((t) => Array.isArray(t) && t[0] === 'claim' && typeof t[1] === 'string' && t[1] !== '');
    if (!claim) {
      show('invite-result', false);
      status('invite-status', 'The relay gave this key no invite code: its role may not invite.', true);
      return;
    }
    const address = relayURL().replace(/\/$/, '');
    setText('invite-code', claim[1]);
    setText('invite-line', `Join the relay ${address} with the invite code ${claim[1]}`);
    show('invite-result');
    status('invite-status', '');
  });
}

// ---- Groups ----

async function readGroups() {
  status('groups-status', 'Reading the groups…');
  const filter = { kinds: [39000, 39001, 39002] };
  // The relay signs group state with its own key.
  if (isHex64(session.doc.self)) filter.authors = [session.doc.self];
  let events;
  try {
    const relay = await relayConnection();
    events = await relay.query([filter]);
  } catch (e) {
    status('groups-status', `Could not read the groups: ${message(e)}`, true);
    return;
  }
  renderGroups(events);
  status('groups-status', '');
}

const tagsOf = (ev) => (Array.isArray(ev.tags) ? ev.tags.filter(Array.isArray) : []);
const tagValue = (ev, name) => tagsOf(ev).find((t) => t[0] === name && typeof t[1] === 'string')?.[1];

function renderGroups(events) {
  const groups = new Map();
  for (const ev of events) {
    const id = tagValue(ev, 'd');
    if (id === undefined) continue;
    const g = groups.get(id) ?? {};
    const slot = { 39000: 'meta', 39001: 'admins', 39002: 'members' }[ev.kind];
    if (slot && (!g[slot] || g[slot].created_at < ev.created_at)) g[slot] = ev;
    groups.set(id, g);
  }
  // A group exists while its metadata does.
  const live = [...groups.entries()].filter(([, g]) => g.meta);
  live.sort(([a, ga], [b, gb]) => (tagValue(ga.meta, 'name') ?? a).localeCompare(tagValue(gb.meta, 'name') ?? b));
  setText('groups-count', `(${live.length})`);
  show('groups-empty', live.length === 0);
  $('groups').replaceChildren(...live.map(([id, g]) => {
    const name = tagValue(g.meta, 'name');
    const about = tagValue(g.meta, 'about');
    const flags = GROUP_FLAGS.filter((f) => tagsOf(g.meta).some((t) => t[0] === f));
    const members = g.members ? [...new Set(tagsOf(g.members).filter((t) => t[0] === 'p' && isHex64(t[1])).map((t) => t[1]))] : [];
    const list = el('ul', { class: 'plain' }, ...members.map((pk) => el('li', {}, copyLine(encode('npub', pk), `Copy ${short(encode('npub', pk))}`))));
    return el('li', { class: 'entry group', 'data-group': id },
      el('h3', {}, name && name.trim() !== '' ? name : id),
      el('p', { class: 'group-id' }, 'Group id: ', el('code', {}, id)),
      about ? el('p', { class: 'about' }, about) : null,
      el('p', { class: 'flags' }, ...(flags.length ? flags.map(badge) : [el('span', { class: 'muted' }, 'Open to every member')])),
      el('details', {},
        el('summary', {}, `Members (${members.length})`),
        members.length ? list : el('p', { class: 'muted' }, 'No members yet.')));
  }));
}

// ---- Start ----

async function start() {
  wireCopyButtons();
  $('login-button').addEventListener('click', logIn);
  $('logout-button').addEventListener('click', () => {
    session.relay?.close();
    location.reload();
  });
  $('reload-button').addEventListener('click', () => busy([$('reload-button')], async () => {
    try {
      session.doc = await readDocument();
      showIdentity(session.doc);
      fillInfoForm(session.doc);
    } catch (e) {
      status('session-status', `Could not read the information document: ${message(e)}`, true);
    }
    await readAll();
    status('session-status', 'Read again from the relay.');
  }));
  $('key-form').addEventListener('submit', (e) => e.preventDefault());
  $('ban-key').addEventListener('click', () => keyFormAction('banpubkey'));
  $('allow-key').addEventListener('click', () => keyFormAction('allowpubkey'));
  $('event-form').addEventListener('submit', banEventFromForm);
  $('info-form').addEventListener('submit', saveInfo);
  $('invite-button').addEventListener('click', getInvite);
  try {
    session.doc = await readDocument();
    showIdentity(session.doc);
  } catch {
    show('load-error');
  }
  document.body.dataset.ready = 'true';
}

start();
