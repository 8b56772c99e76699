// Copy buttons: a button with data-copy="<id>" copies that element's text,
// says so on itself and through the page's status line.

let statusTimer;
export function announce(text) {
  const status = document.getElementById('status');
  if (!status) return;
  status.textContent = text;
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => { status.textContent = ''; }, 2500);
}

export async function copyText(text) {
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

// Makes `button` copy what `source()` gives at the time of the click.
export function makeCopyButton(button, source) {
  const label = button.textContent;
  button.addEventListener('click', async () => {
    try {
      await copyText(source());
      button.textContent = 'Copied';
      button.classList.add('done');
      announce('Copied to the clipboard');
      setTimeout(() => {
        button.textContent = label;
        button.classList.remove('done');
      }, 1500);
    } catch {
      announce('Could not copy; select the text and copy it by hand');
    }
  });
}

// Every button[data-copy] under `root`.
export function wireCopyButtons(root = document) {
  for (const button of root.querySelectorAll('button[data-copy]')) {
    makeCopyButton(button, () => document.getElementById(button.dataset.copy).textContent);
  }
}
