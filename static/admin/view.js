// Small DOM builders. Every value from the server goes in as text (a text
// node or textContent), never as HTML.

import { encode } from '/static/lib/bech32.js';
import { makeCopyButton } from '/static/lib/copy.js';

// An element with attributes ("class", "text", on<event> handlers, others
// as attributes) and children (nodes or strings, which become text).
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) node.append(c);
  return node;
}

export function setText(id, text) {
  document.getElementById(id).textContent = text;
}

export function show(id, visible = true) {
  document.getElementById(id).hidden = !visible;
}

// A value with its copy button.
export function copyLine(text, label) {
  const button = el('button', { type: 'button', class: 'copy', 'aria-label': label }, 'Copy');
  makeCopyButton(button, () => text);
  return el('div', { class: 'copy-line' }, el('code', { class: 'value' }, text), button);
}

// A long value cut to its ends, for labels that name it.
export const short = (text) => (text.length > 20 ? `${text.slice(0, 12)}…${text.slice(-6)}` : text);

// A key or event id as bech32 (npub, note) and hex, each with a copy button
// whose label names what it copies.
export function idView(hex, prefix) {
  const bech = encode(prefix, hex);
  return el('div', { class: 'id-view' },
    copyLine(bech, `Copy ${short(bech)}`),
    copyLine(hex, `Copy hex ${short(hex)}`));
}

export function badge(text) {
  return el('span', { class: 'badge' }, text);
}

export function formatBytes(n) {
  if (n < 1000) return `${n} B`;
  const units = ['kB', 'MB', 'GB', 'TB'];
  let v = n;
  let i = -1;
  do {
    v /= 1000;
    i++;
  } while (v >= 1000 && i < units.length - 1);
  return `${v >= 100 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

export function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// A status line's text, marked as an error or not.
export function status(id, text, isError = false) {
  const node = document.getElementById(id);
  node.textContent = text;
  node.classList.toggle('error', isError);
}

// Runs `work` with `buttons` disabled, so that one action runs at a time.
export async function busy(buttons, work) {
  for (const b of buttons) b.disabled = true;
  try {
    return await work();
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}
