// Fills the home page from the relay's own information document (NIP-11).
// Every value from the document goes into the page as text or as a checked
// URL property; nothing is parsed as HTML.
'use strict';

(function () {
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

  // Only absolute http(s) URLs or paths on this host are used as sources.
  function safeURL(text) {
    if (typeof text !== 'string' || text === '') return null;
    try {
      const url = new URL(text, location.href);
      return url.protocol === 'https:' || url.protocol === 'http:' ? url.href : null;
    } catch {
      return null;
    }
  }

  const isHexKey = (s) => typeof s === 'string' && /^[0-9a-f]{64}$/.test(s);

  // bech32 (BIP-173) of 32 bytes under a human-readable prefix, for npub.
  function bech32(prefix, hex) {
    const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
    const GEN = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];
    const words = [];
    let acc = 0;
    let bits = 0;
    for (let i = 0; i < hex.length; i += 2) {
      acc = (acc << 8) | parseInt(hex.slice(i, i + 2), 16);
      bits += 8;
      while (bits >= 5) {
        bits -= 5;
        words.push((acc >> bits) & 31);
      }
      acc &= 0xff;
    }
    if (bits > 0) words.push((acc << (5 - bits)) & 31);
    const polymod = (values) => {
      let chk = 1;
      for (const v of values) {
        const top = chk >>> 25;
        chk = ((chk & 0x1ffffff) << 5) ^ v;
        for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GEN[i];
      }
      return chk;
    };
    const expanded = [];
    for (const c of prefix) expanded.push(c.charCodeAt(0) >> 5);
    expanded.push(0);
    for (const c of prefix) expanded.push(c.charCodeAt(0) & 31);
    const mod = polymod([...expanded, ...words, 0, 0, 0, 0, 0, 0]) ^ 1;
    let out = prefix + '1';
    for (const w of words) out += CHARSET[w];
    for (let i = 0; i < 6; i++) out += CHARSET[(mod >>> (5 * (5 - i))) & 31];
    return out;
  }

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

  let statusTimer;
  function announce(text) {
    const status = $('status');
    status.textContent = text;
    clearTimeout(statusTimer);
    statusTimer = setTimeout(() => { status.textContent = ''; }, 2500);
  }

  async function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return;
    }
    // Plain http on a remote host has no clipboard API; fall back to a
    // selected text area.
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.className = 'offscreen';
    document.body.append(area);
    area.select();
    const ok = document.execCommand('copy');
    area.remove();
    if (!ok) throw new Error('copy refused');
  }

  function wireCopyButtons() {
    for (const button of document.querySelectorAll('button[data-copy]')) {
      button.addEventListener('click', async () => {
        const text = $(button.dataset.copy).textContent;
        try {
          await copyText(text);
          button.textContent = 'Copied';
          button.classList.add('done');
          announce('Copied to the clipboard');
          setTimeout(() => {
            button.textContent = 'Copy';
            button.classList.remove('done');
          }, 1500);
        } catch {
          announce('Could not copy; select the text and copy it by hand');
        }
      });
    }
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
      showNIPs(doc);
      showSoftware(doc);
    } catch {
      $('load-error').hidden = false;
    } finally {
      $('main').removeAttribute('aria-busy');
    }
  }

  load();
})();
