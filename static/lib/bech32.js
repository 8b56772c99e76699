// bech32 (BIP-173) of 32-byte values, for npub and note: encoding for
// display and decoding what a person pastes.

const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
const GENERATOR = [0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3];

function polymod(values) {
  let chk = 1;
  for (const v of values) {
    const top = chk >>> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (let i = 0; i < 5; i++) if ((top >>> i) & 1) chk ^= GENERATOR[i];
  }
  return chk;
}

function expandPrefix(prefix) {
  const out = [];
  for (const c of prefix) out.push(c.charCodeAt(0) >> 5);
  out.push(0);
  for (const c of prefix) out.push(c.charCodeAt(0) & 31);
  return out;
}

// Regroups bits: 8 to 5 pads the last group, 5 to 8 refuses leftover bits
// that are not zero padding.
function regroup(values, from, to, pad) {
  const out = [];
  let acc = 0;
  let bits = 0;
  const max = (1 << to) - 1;
  for (const v of values) {
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push((acc >> bits) & max);
    }
    acc &= (1 << bits) - 1;
  }
  if (pad) {
    if (bits > 0) out.push((acc << (to - bits)) & max);
  } else if (bits >= from || acc !== 0) {
    return null;
  }
  return out;
}

const isHex64 = (s) => typeof s === 'string' && /^[0-9a-f]{64}$/.test(s);

// The bech32 text of 64 hex digits under `prefix` ("npub", "note").
export function encode(prefix, hex) {
  if (!isHex64(hex)) throw new Error('not 64 hex digits');
  const bytes = [];
  for (let i = 0; i < 64; i += 2) bytes.push(parseInt(hex.slice(i, i + 2), 16));
  const words = regroup(bytes, 8, 5, true);
  const mod = polymod([...expandPrefix(prefix), ...words, 0, 0, 0, 0, 0, 0]) ^ 1;
  let out = prefix + '1';
  for (const w of words) out += CHARSET[w];
  for (let i = 0; i < 6; i++) out += CHARSET[(mod >>> (5 * (5 - i))) & 31];
  return out;
}

// The 64 hex digits of a bech32 text under `prefix`, or null when it is
// not one (wrong prefix, mixed case, bad checksum, not 32 bytes).
export function decode(prefix, text) {
  if (typeof text !== 'string') return null;
  if (text !== text.toLowerCase() && text !== text.toUpperCase()) return null;
  const lower = text.toLowerCase();
  if (!lower.startsWith(prefix + '1')) return null;
  const words = [];
  for (const c of lower.slice(prefix.length + 1)) {
    const w = CHARSET.indexOf(c);
    if (w < 0) return null;
    words.push(w);
  }
  if (words.length < 6 || polymod([...expandPrefix(prefix), ...words]) !== 1) return null;
  const bytes = regroup(words.slice(0, -6), 5, 8, false);
  if (!bytes || bytes.length !== 32) return null;
  return bytes.map((b) => b.toString(16).padStart(2, '0')).join('');
}

// 64 hex digits from either form a person may paste: hex (any case) or
// bech32 under `prefix`; null for anything else.
export function readKey(prefix, text) {
  const t = String(text ?? '').trim();
  if (/^[0-9a-fA-F]{64}$/.test(t)) return t.toLowerCase();
  return decode(prefix, t);
}

export { isHex64 };
