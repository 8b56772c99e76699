// Fills the home page from the relay's own information document (NIP-11).
// Every value from the document goes into the page as text or as a checked
// URL property; nothing is parsed as HTML.

import { encode as bech32, isHex64 as isHexKey } from '/static/lib/bech32.js';
import { wireCopyButtons } from '/static/lib/copy.js';
import { safeURL } from '/static/lib/safe_url.js';

const DEFAULT_ICON = '/static/icon.svg';
const NIP_BASE = 'https://github.com/nostr-protocol/nips/blob/master/';
const NIP_TITLES = {
  '01': 'Basic protocol',
  '09': 'Event deletion',
  '11': 'Relay information',
  '29': 'Relay-based groups',
  '40': 'Expiration',
  '42': 'Authentication',
  '43': 'Relay access and membership',
  '45': 'Event counts',
  '50': 'Search',
  '70': 'Protected events',
  '77': 'Negentropy syncing',
  '86': 'Relay management API',
  '9A': 'Push notifications',
};

const $ = (id) => document.getElementById(id);

function setText(id, text) {
  const el = $(id);
  el.textContent = text;
  el.hidden = false;
}

function showIdentity(doc) {
  if (typeof doc.name === 'string' && doc.name.trim() !== '') {
    $('name').textContent = doc.name;
    document.title = doc.name;
  }
  if (typeof doc.description === 'string' && doc.description.trim() !== '') {
    setText('description', doc.description);
  }
  const icon = $('icon');
  const iconURL = safeURL(doc.icon);
  if (iconURL) {
    icon.addEventListener('error', () => {
      if (icon.getAttribute('src') !== DEFAULT_ICON) icon.src = DEFAULT_ICON;
    }, { once: true });
    icon.src = iconURL;
  }
  const bannerURL = safeURL(doc.banner);
  if (bannerURL) {
    const banner = $('banner');
    banner.addEventListener('load', () => { banner.hidden = false; }, { once: true });
    banner.src = bannerURL;
  }
}

function showOwner(doc) {
  if (!isHexKey(doc.pubkey)) return;
  $('owner-hex').textContent = doc.pubkey;
  $('owner-npub').textContent = bech32('npub', doc.pubkey);
  $('owner-npub-row').hidden = false;
  $('owner-field').hidden = false;
}

function showNIPs(doc) {
  // supported_nips holds the numbered NIPs; push_nip names the push NIP,
  // which is no number.
  const listed = Array.isArray(doc.supported_nips) ? [...doc.supported_nips] : [];
  if (typeof doc.push_nip === 'string') listed.push(doc.push_nip);
  const list = $('nips');
  // NIP numbers are hexadecimal-looking ("9A", "C7"); the texts live in
  // files named by the two-character uppercase form.
  const nips = new Set();
  for (const raw of listed) {
    const text = String(raw);
    if (/^[0-9A-Fa-f]{1,2}$/.test(text)) nips.add(text.toUpperCase().padStart(2, '0'));
  }
  const sorted = [...nips].sort((a, b) => parseInt(a, 16) - parseInt(b, 16));
  for (const nip of sorted) {
    const item = document.createElement('li');
    const link = document.createElement('a');
    link.href = NIP_BASE + encodeURIComponent(nip) + '.md';
    const num = document.createElement('span');
    num.className = 'nip-number';
    num.textContent = 'NIP-' + nip;
    link.append(num);
    if (NIP_TITLES[nip]) {
      const title = document.createElement('span');
      title.className = 'nip-title';
      title.textContent = NIP_TITLES[nip];
      link.append(title);
    }
    item.append(link);
    list.append(item);
  }
  $('nips-section').hidden = list.childElementCount === 0;
}

// What the tenant offers beside the relay: its blob server, its groups.
function showOffers(doc) {
  const media = safeURL(doc.blossom);
  if (media) {
    $('media-url').textContent = media.replace(/\/$/, '');
    $('media-field').hidden = false;
  }
  const nips = Array.isArray(doc.supported_nips) ? doc.supported_nips.map(String) : [];
  $('groups-field').hidden = !nips.includes('29');
  $('offers').hidden = $('media-field').hidden && $('groups-field').hidden;
}

function showSoftware(doc) {
  const footer = $('software');
  const url = safeURL(doc.software);
  const version = typeof doc.version === 'string' ? doc.version : '';
  if (!url && !version) return;
  footer.append('Running ');
  if (url) {
    const link = document.createElement('a');
    link.href = url;
    link.textContent = url.replace(/^https?:\/\//, '').replace(/\/$/, '');
    footer.append(link);
  } else {
    footer.append('relay software');
  }
  if (version) footer.append(' ' + version);
  footer.hidden = false;
}

function relayAddress() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return scheme + '//' + location.host;
}

async function load() {
  $('ws-url').textContent = relayAddress();
  wireCopyButtons();
  try {
    // The page and the document share one URL: keep the cached page out.
    const response = await fetch(location.href, {
      headers: { Accept: 'application/nostr+json' },
      cache: 'no-store',
    });
    if (!response.ok) throw new Error('status ' + response.status);
    const doc = await response.json();
    if (doc === null || typeof doc !== 'object') throw new Error('not an object');
    showIdentity(doc);
    showOwner(doc);
    showOffers(doc);
    showNIPs(doc);
    showSoftware(doc);
  } catch {
    $('load-error').hidden = false;
  } finally {
    $('main').removeAttribute('aria-busy');
  }
}

load();
