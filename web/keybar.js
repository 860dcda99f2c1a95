// The keys phone keyboards lack. Ctrl is held for the next key, typed on the keyboard or the bar.
// The buttons never take the focus, so the phone's keyboard stays open.

const KEYS = [
  { label: 'Esc', send: '\x1b' },
  { label: 'Tab', send: '\t' },
  { label: 'Ctrl', ctrl: true },
  { label: '←', arrow: 'D', aria: 'left' },
  { label: '↑', arrow: 'A', aria: 'up' },
  { label: '↓', arrow: 'B', aria: 'down' },
  { label: '→', arrow: 'C', aria: 'right' },
  { label: '|', send: '|' },
  { label: '~', send: '~' },
  { label: '/', send: '/' },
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

export class KeyBar {
  // views: the TerminalViews whose chosen tab gets the keys.
  constructor(bar, views) {
    this.views_ = views;
    this.ctrl_ = false;
    this.ctrlButton_ = null;
    for (const key of KEYS) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = key.label;
      if (key.aria) b.setAttribute('aria-label', key.aria);
      if (key.ctrl) {
        this.ctrlButton_ = b;
        b.setAttribute('aria-pressed', 'false');
      }
      // pointerdown, not click: a click would move the focus off the terminal first.
      b.addEventListener('pointerdown', (ev) => {
        ev.preventDefault();
        this.press_(key);
      });
      b.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' || ev.key === ' ') {
          ev.preventDefault();
          this.press_(key);
        }
      });
      bar.appendChild(b);
    }
    views.inputFilter = (data) => this.filter_(data);
  }

  press_(key) {
    if (key.ctrl) {
      this.setCtrl_(!this.ctrl_);
      this.views_.focus();
      return;
    }
    let data = key.send;
    if (key.arrow) data = (this.views_.applicationCursor() ? '\x1bO' : '\x1b[') + key.arrow;
    this.views_.send(this.filter_(data));
  }

  filter_(data) {
    if (!this.ctrl_) return data;
    this.setCtrl_(false);
    return withCtrl(data);
  }

  setCtrl_(on) {
    this.ctrl_ = on;
    this.ctrlButton_.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
}
