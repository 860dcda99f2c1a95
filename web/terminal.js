// One terminal per tab, all fed as output arrives, so switching back to a tab shows its screen as it
// is. Only the chosen one is visible and sized to the phone; its size goes to the tab as a resize.

import { Terminal } from './vendor/xterm/xterm.mjs';
import { FitAddon } from './vendor/xterm/addon-fit.mjs';

const FONT_STORE = 'vorn.fontSize';
export const MIN_FONT = 8;
export const MAX_FONT = 24;

export class TerminalViews {
  // host: the element the terminals share; onInput(key, string) and onResize(key, cols, rows) go to
  // the link for the tab whose id field is key.
  constructor(host, onInput, onResize) {
    this.host_ = host;
    this.onInput_ = onInput;
    this.onResize_ = onResize;
    this.views_ = new Map(); // id field key -> {term, fit, el, sent}
    this.chosen_ = null;
    this.fontSize = Number(localStorage.getItem(FONT_STORE)) || 14;
    this.inputFilter = null; // the key bar's hook: may change typed data before it goes out
    new ResizeObserver(() => this.fit()).observe(host);
  }

  get chosen() {
    return this.chosen_;
  }

  view_(key) {
    let v = this.views_.get(key);
    if (v) return v;
    const el = document.createElement('div');
    el.className = 'term';
    // Hidden by visibility, not display: the widget measures its cells when it opens.
    el.classList.toggle('off', key !== this.chosen_);
    this.host_.appendChild(el);
    const term = new Terminal({
      fontSize: this.fontSize,
      fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, monospace',
      scrollback: 5000,
      cursorBlink: false,
      allowProposedApi: false,
      theme: { background: '#0d1117', foreground: '#e6edf3' },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    term.onData((data) => {
      const out = this.inputFilter ? this.inputFilter(data, term) : data;
      if (out) this.onInput_(key, out);
    });
    // Raw bytes some programs ask the terminal to send (mouse reports in the X10 encoding).
    term.onBinary((data) => this.onInput_(key, data, true));
    v = { term, fit, el, sent: '' };
    this.views_.set(key, v);
    return v;
  }

  write(key, bytes) {
    this.view_(key).term.write(bytes);
  }

  // The agent sends every scrollback again under a new key: start each screen from nothing.
  resetAll() {
    this.resetWhere(() => true);
  }

  // The same for the tabs of one workstation: those whose key passes the test.
  resetWhere(test) {
    for (const [key, v] of this.views_) {
      if (!test(key)) continue;
      v.term.reset();
      v.sent = '';
    }
  }

  // Drops the views of tabs that are gone; keys is the set still announced.
  keep(keys) {
    for (const [key, v] of this.views_) {
      if (keys.has(key)) continue;
      v.term.dispose();
      v.el.remove();
      this.views_.delete(key);
      if (this.chosen_ === key) this.chosen_ = null;
    }
  }

  choose(key) {
    this.chosen_ = key;
    for (const [k, v] of this.views_) v.el.classList.toggle('off', k !== key);
    if (key === null) return;
    const v = this.view_(key);
    v.el.classList.remove('off');
    v.sent = ''; // the tab may have been resized elsewhere meanwhile: say our size again
    this.fit();
    v.term.focus();
  }

  // Fits the chosen terminal to the space it has, and tells its tab when the size changed.
  fit() {
    if (this.chosen_ === null) return;
    const v = this.views_.get(this.chosen_);
    if (!v || this.host_.clientHeight === 0) return;
    v.fit.fit();
    const size = `${v.term.cols}x${v.term.rows}`;
    if (size === v.sent) return;
    v.sent = size;
    this.onResize_(this.chosen_, v.term.cols, v.term.rows);
  }

  // Says the chosen tab's size again (after a new key, the agent knows nothing of us).
  resendSize() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v) v.sent = '';
    this.fit();
  }

  setFontSize(size) {
    this.fontSize = Math.max(MIN_FONT, Math.min(MAX_FONT, size));
    localStorage.setItem(FONT_STORE, String(this.fontSize));
    for (const v of this.views_.values()) v.term.options.fontSize = this.fontSize;
    this.fit();
  }

  // Input to the chosen tab from outside the terminal (the key bar).
  send(data) {
    if (this.chosen_ === null) return;
    this.onInput_(this.chosen_, data);
    this.views_.get(this.chosen_)?.term.focus();
  }

  applicationCursor() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    return Boolean(v && v.term.modes.applicationCursorKeysMode);
  }

  focus() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v) v.term.focus();
  }
}
