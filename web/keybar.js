// The keys phone keyboards lack. Ctrl and Alt are held for the next key, typed on the keyboard or
// the bar, and show that they are held. The first row is always there; the second (navigation,
// function keys, the characters phone keyboards hide) scrolls sideways. The buttons never take the
// focus, so the phone's keyboard stays open.

// A key is text to send, or a sequence built from its final byte and the modifiers held:
// csi: ESC [ 1 ; m X (arrows, Home, End in the normal cursor mode), tilde: ESC [ n ; m ~, ss3: ESC O X.
const FIRST = [
  { label: 'Esc', send: '\x1b' },
  { label: 'Tab', send: '\t' },
  { label: 'Ctrl', mod: 'ctrl' },
  { label: 'Alt', mod: 'alt' },
  { label: '←', cursor: 'D', aria: 'left' },
  { label: '↑', cursor: 'A', aria: 'up' },
  { label: '↓', cursor: 'B', aria: 'down' },
  { label: '→', cursor: 'C', aria: 'right' },
];
const SECOND = [
  { label: 'Home', cursor: 'H' },
  { label: 'End', cursor: 'F' },
  { label: 'PgUp', tilde: 5, aria: 'page up' },
  { label: 'PgDn', tilde: 6, aria: 'page down' },
  ...'|~/\\-_`{}[]<>'.split('').map((c) => ({ label: c, send: c })),
  { label: 'F1', ss3: 'P' },
  { label: 'F2', ss3: 'Q' },
  { label: 'F3', ss3: 'R' },
  { label: 'F4', ss3: 'S' },
  ...[15, 17, 18, 19, 20, 21, 23, 24].map((n, i) => ({ label: `F${i + 5}`, tilde: n })),
];

// The control character for one typed character: Ctrl+C is 0x03, Ctrl+[ is Esc, Ctrl+? is DEL.
export function withCtrl(data) {
  if (data.length !== 1) return data;
  const c = data.toUpperCase().charCodeAt(0);
  if (c >= 0x40 && c <= 0x5f) return String.fromCharCode(c - 0x40);
  if (c === 0x20 || c === 0x32) return '\x00'; // Ctrl+Space, Ctrl+2
  if (c === 0x3f) return '\x7f';
  return data;
}

// What a key of the bar sends with the modifiers held ({ctrl, alt}); appCursor: the tab asked for
// the application cursor keys.
export function keyBytes(key, mods, appCursor = false) {
  const m = 1 + (mods.alt ? 2 : 0) + (mods.ctrl ? 4 : 0);
  if (key.cursor) {
    if (m > 1) return `\x1b[1;${m}${key.cursor}`;
    return (appCursor ? '\x1bO' : '\x1b[') + key.cursor;
  }
  if (key.tilde) return m > 1 ? `\x1b[${key.tilde};${m}~` : `\x1b[${key.tilde}~`;
  if (key.ss3) return m > 1 ? `\x1b[1;${m}${key.ss3}` : `\x1bO${key.ss3}`;
  return typed(key.send, mods);
}

// Typed text with the modifiers held: Ctrl makes a control character, Alt puts Esc before it.
function typed(data, mods) {
  let out = mods.ctrl ? withCtrl(data) : data;
  if (mods.alt) out = `\x1b${out}`;
  return out;
}

export class KeyBar {
  // views: the TerminalViews whose chosen tab gets the keys.
  constructor(bar, views) {
    this.views_ = views;
    this.mods_ = { ctrl: false, alt: false };
    this.modButtons_ = {};
    for (const [keys, cls] of [[FIRST, 'first'], [SECOND, 'second']]) {
      const row = document.createElement('div');
      row.className = `keys ${cls}`;
      for (const key of keys) row.appendChild(this.button_(key));
      bar.appendChild(row);
    }
    views.inputFilter = (data) => this.filter_(data);
  }

  button_(key) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = key.label;
    if (key.aria) b.setAttribute('aria-label', key.aria);
    if (key.mod) {
      this.modButtons_[key.mod] = b;
      b.setAttribute('aria-pressed', 'false');
    }
    // pointerdown, not click: a click would move the focus off the terminal first. A finger that
    // swipes the second row sideways has not pressed a key: that waits for the lift.
    let down = null;
    b.addEventListener('pointerdown', (ev) => {
      ev.preventDefault();
      if (ev.pointerType === 'touch' && b.parentElement.classList.contains('second')) down = ev.clientX;
      else this.press_(key);
    });
    b.addEventListener('pointerup', (ev) => {
      if (down !== null && Math.abs(ev.clientX - down) < 10) this.press_(key);
      down = null;
    });
    b.addEventListener('pointercancel', () => {
      down = null;
    });
    b.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') {
        ev.preventDefault();
        this.press_(key);
      }
    });
    return b;
  }

  press_(key) {
    if (key.mod) {
      this.setMod_(key.mod, !this.mods_[key.mod]);
      this.views_.focus();
      return;
    }
    const data = keyBytes(key, this.mods_, this.views_.applicationCursor());
    this.release_();
    this.views_.send(data);
  }

  // Typed text: the modifiers held apply to its first character, then let go.
  filter_(data) {
    if (!this.mods_.ctrl && !this.mods_.alt) return data;
    const first = [...data][0] || '';
    const out = typed(first, this.mods_) + data.slice(first.length);
    this.release_();
    return out;
  }

  release_() {
    this.setMod_('ctrl', false);
    this.setMod_('alt', false);
  }

  setMod_(mod, on) {
    this.mods_[mod] = on;
    this.modButtons_[mod].setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}
