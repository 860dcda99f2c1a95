// One terminal per tab, all fed as output arrives, so switching back to a tab shows its screen as it
// is. Only the chosen one is visible. The phone's own size (at the user's font) goes to the tab as a
// resize, but the tab keeps the size of whichever device sizes it: a tab this phone does not size is
// drawn at its own size, the font scaled so its columns fit (down to a readable size, then panned), and
// pinched to zoom.
// By touch: a swipe scrolls the tab's history, a long press selects (dragging on extends it).
// A tab drawn afresh (a screen, or its history put in front) starts from a full reset, in order with
// the writes before it; one that skipped ahead shows a mark for a while.

import { Terminal } from './vendor/xterm/xterm.mjs';
import { FitAddon } from './vendor/xterm/addon-fit.mjs';
import { Typing } from './typing.js';

const FONT_STORE = 'vorn.fontSize';
export const MIN_FONT = 8;
export const MAX_FONT = 24;
export const DEFAULT_FONT = 14;
// A tab holds 1 MiB of output: this many lines keep all of it down to lines of 10 bytes or so.
export const SCROLLBACK_LINES = 100000;
// A tab drawn at another device's size gets no smaller text than this; beyond it, the page pans.
export const FIT_MIN_FONT = 7;
const MIN_ZOOM = 0.5;
const MAX_ZOOM = 4;
// What the widget keeps for its scroll bar beside the cells (as its fitting does).
const SCROLLBAR_PX = 14;
const LONG_PRESS_MS = 450;
const SLOP_PX = 8; // a finger that moves less than this is still pressing, not swiping

const THEMES = {
  dark: { background: '#0d1117', foreground: '#e6edf3', cursor: '#e6edf3', cursorAccent: '#0d1117',
    selectionBackground: '#264f78' },
  // The widget's colours are made for a dark background: yellow and white would vanish on white.
  light: { background: '#ffffff', foreground: '#1f2328', cursor: '#1f2328', cursorAccent: '#ffffff',
    selectionBackground: '#b6d7ff', black: '#24292f', red: '#cf222e', green: '#116329', yellow: '#7d4e00',
    blue: '#0969da', magenta: '#8250df', cyan: '#1b7c83', white: '#6e7781', brightBlack: '#57606a',
    brightRed: '#a40e26', brightGreen: '#1a7f37', brightYellow: '#633c01', brightBlue: '#218bff',
    brightMagenta: '#a475f9', brightCyan: '#3192aa', brightWhite: '#8c959f' },
};
const lightScheme = window.matchMedia('(prefers-color-scheme: light)');
const theme = () => THEMES[lightScheme.matches ? 'light' : 'dark'];

export class TerminalViews {
  // host: the element the terminals share; onInput(key, string) and onResize(key, cols, rows) go to
  // the link for the tab whose id field is key; onScrolled(back) says whether the chosen tab is shown
  // scrolled back from its live bottom, onSelected(some) whether text is selected in it; onOlder(key)
  // asks for the history before what the tab holds, when the user scrolls to its top.
  constructor(host, onInput, onResize, onScrolled = () => {}, onSelected = () => {}, onOlder = () => {}) {
    this.host_ = host;
    this.onInput_ = onInput;
    this.onResize_ = onResize;
    this.onScrolled_ = onScrolled;
    this.onSelected_ = onSelected;
    this.onOlder_ = onOlder;
    this.views_ = new Map(); // id field key -> {term, fit, el, sent}
    this.chosen_ = null;
    this.fontSize = Number(localStorage.getItem(FONT_STORE)) || DEFAULT_FONT;
    this.tabSizes_ = new Map(); // id field key -> the tab's size as announced: {cols, rows, mine}
    this.zoom_ = 1; // pinched: times the fitted font
    this.inputFilter = null; // the key bar's hook: may change typed data before it goes out
    this.watchOnly_ = false; // nothing typed goes out, and no keyboard opens
    new ResizeObserver(() => this.fit()).observe(host);
    lightScheme.addEventListener('change', () => {
      for (const v of this.views_.values()) v.term.options.theme = theme();
    });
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
      scrollback: SCROLLBACK_LINES,
      cursorBlink: false,
      allowProposedApi: false,
      theme: theme(),
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(el);
    term.onData((data) => {
      if (this.watchOnly_) return;
      const out = this.inputFilter ? this.inputFilter(data, term) : data;
      if (out) this.onInput_(key, out);
    });
    // Raw bytes some programs ask the terminal to send (mouse reports in the X10 encoding).
    term.onBinary((data) => { if (!this.watchOnly_) this.onInput_(key, data, true); });
    // At the top of what it holds, the user's swipe or wheel further up asks for older history. Only
    // the user's: a reset scrolls to the top too, and must not pull the whole history in.
    const atTop = () => {
      const b = term.buffer.active;
      if (key === this.chosen_ && b.type === 'normal' && b.viewportY === 0) this.onOlder_(key);
    };
    term.onScroll(() => {
      if (key === this.chosen_) this.onScrolled_(this.scrolledBack());
    });
    term.onCursorMove(() => {
      if (key === this.chosen_) this.keepCursor_(v);
    });
    term.onSelectionChange(() => {
      if (key === this.chosen_) this.onSelected_(term.hasSelection());
    });
    // Seen on the way down: the widget stops the events it scrolls by.
    el.addEventListener('wheel', (ev) => { if (ev.deltaY < 0) atTop(); }, { passive: true, capture: true });
    let lastY = null; // a finger moving down the screen scrolls back
    el.addEventListener('touchstart', (ev) => { lastY = ev.touches[0]?.clientY ?? null; }, { passive: true, capture: true });
    el.addEventListener('touchmove', (ev) => {
      const y = ev.touches[0]?.clientY;
      if (lastY !== null && y !== undefined && y > lastY) atTop();
      lastY = y ?? null;
    }, { passive: true, capture: true });
    const mark = document.createElement('div');
    mark.className = 'skip-mark';
    mark.hidden = true;
    mark.textContent = 'skipped ahead: faster than the link';
    el.appendChild(mark);
    v = { term, fit, el, sent: '', mark, markTimer: 0 };
    // Typed text goes in as the widget's own input, through the key bar's modifiers; whether they
    // changed it tells the field to start over.
    new Typing(el, term.textarea, (data) => {
      if (this.watchOnly_) return true;
      const out = this.inputFilter ? this.inputFilter(data, term) : data;
      if (out) this.onInput_(key, out);
      if (out) term.scrollToBottom();
      return out === data;
    });
    touchControl(v, (data) => { if (!this.watchOnly_) this.onInput_(key, data); }, (scale, done) => this.pinch_(scale, done));
    this.lockInput_(v);
    this.views_.set(key, v);
    return v;
  }

  // done (if given) runs once the terminal has taken the bytes in.
  write(key, bytes, done) {
    this.view_(key).term.write(bytes, done);
  }

  // The tab afresh: its current screen, with the skipped mark when output was left out before it.
  draw(key, bytes, skipped, done) {
    const v = this.view_(key);
    v.term.write('\x1bc');
    v.term.write(bytes, done);
    if (!skipped) return;
    v.mark.hidden = false;
    clearTimeout(v.markTimer);
    v.markTimer = setTimeout(() => { v.mark.hidden = true; }, 5000);
  }

  // The tab again from older history on: the view stays on the lines it showed.
  redraw(key, bytes, done) {
    const v = this.view_(key);
    const below = v.term.buffer.active.length - v.term.buffer.active.viewportY;
    v.term.write('\x1bc');
    v.term.write(bytes, () => {
      v.term.scrollToLine(Math.max(0, v.term.buffer.active.length - below));
      if (done) done();
    });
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

  // Drops the views of tabs that are gone; keys is the set still shown.
  keep(keys) {
    for (const key of this.tabSizes_.keys()) if (!keys.has(key)) this.tabSizes_.delete(key);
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
    this.focus();
    this.onScrolled_(this.scrolledBack());
    this.onSelected_(v.term.hasSelection());
  }

  // The size the tab has, as announced, and whether this phone is the device that sizes it. A tab of
  // unknown size (cols 0) is shown at the phone's own.
  setTabSize(key, cols, rows, mine) {
    const tab = cols > 0 && rows > 0 ? { cols, rows, mine: Boolean(mine) } : null;
    if (JSON.stringify(tab) === JSON.stringify(this.tabSizes_.get(key) || null)) return;
    if (tab) this.tabSizes_.set(key, tab);
    else this.tabSizes_.delete(key);
    if (key === this.chosen_) this.fit();
  }

  // Watch-only: the terminal takes no typing, and its field opens no keyboard.
  setWatchOnly(on) {
    if (this.watchOnly_ === Boolean(on)) return;
    this.watchOnly_ = Boolean(on);
    for (const v of this.views_.values()) this.lockInput_(v);
  }

  lockInput_(v) {
    v.term.options.disableStdin = this.watchOnly_;
    const field = v.term.textarea;
    if (!field) return;
    field.readOnly = this.watchOnly_;
    if (this.watchOnly_) {
      field.setAttribute('inputmode', 'none');
      field.blur();
    } else field.removeAttribute('inputmode');
  }

  // Tells the chosen tab this phone's own size when it changed, and draws the tab at the size it has:
  // this phone's when it sizes the tab (or nobody says), else the tab's, fitted.
  fit() {
    if (this.chosen_ === null) return;
    const v = this.views_.get(this.chosen_);
    if (!v || this.host_.clientHeight === 0) return;
    // Drawn at its own size, the tab is measured at the user's font itself: cells scale with the font
    // only roughly, and a row lost to rounding would be a row the tab lacks.
    const tab = this.tabSizes_.get(this.chosen_);
    if ((!tab || tab.mine) && v.term.options.fontSize !== this.fontSize) v.term.options.fontSize = this.fontSize;
    const own = this.cells_(v, this.fontSize);
    if (!own) {
      v.fit.fit(); // not measured yet: the widget's own fitting, once
      return;
    }
    const size = `${own.cols}x${own.rows}`;
    if (size !== v.sent) {
      v.sent = size;
      this.onResize_(this.chosen_, own.cols, own.rows);
    }
    const shown = tab && !tab.mine ? tab : own;
    this.show_(v, shown.cols, shown.rows);
  }

  // The cells that fit the terminal's space at font, from the widget's cell size now (which scales
  // with the font), and that space; null before the widget has measured its cells.
  cells_(v, font) {
    const cell = v.term._core?._renderService?.dimensions?.css?.cell;
    if (!cell || !cell.width || !cell.height) return null;
    const k = font / v.term.options.fontSize;
    const pad = getComputedStyle(v.term.element);
    const px = (name) => parseInt(pad.getPropertyValue(name), 10) || 0;
    const padW = px('padding-left') + px('padding-right') + SCROLLBAR_PX;
    const padH = px('padding-top') + px('padding-bottom');
    const space = getComputedStyle(v.el); // as the widget's own fitting reads it
    const w = Math.max(0, parseInt(space.getPropertyValue('width'), 10)) - padW;
    const h = parseInt(space.getPropertyValue('height'), 10) - padH;
    return { cols: Math.max(2, Math.floor(w / (cell.width * k))), rows: Math.max(1, Math.floor(h / (cell.height * k))),
      w, h, cw: cell.width / v.term.options.fontSize, ch: cell.height / v.term.options.fontSize, padW, padH };
  }

  // Draws cols x rows: the largest font up to the user's at which the columns fit the width, no smaller
  // than readable, times the pinch; what does not fit is panned to, from the left, with the cursor's
  // row in sight.
  show_(v, cols, rows) {
    const room = this.cells_(v, this.fontSize);
    if (!room) return;
    const fitting = room.w / (cols * room.cw);
    const base = Math.max(FIT_MIN_FONT, Math.min(this.fontSize, Math.floor(fitting * 2) / 2));
    const font = Math.max(FIT_MIN_FONT / 2, Math.round(base * this.zoom_ * 2) / 2);
    if (v.term.options.fontSize !== font) v.term.options.fontSize = font;
    if (v.term.cols !== cols || v.term.rows !== rows) v.term.resize(cols, rows);
    const after = this.cells_(v, font);
    const width = Math.ceil(cols * after.cw * font) + after.padW;
    const height = Math.ceil(rows * after.ch * font) + after.padH;
    const over = width > v.el.clientWidth || height > v.el.clientHeight;
    v.term.element.style.width = over ? `${Math.max(width, v.el.clientWidth)}px` : '';
    v.term.element.style.height = over ? `${Math.max(height, v.el.clientHeight)}px` : '';
    v.el.classList.toggle('panned', over);
    if (!over) v.el.scrollLeft = v.el.scrollTop = 0;
    else this.keepCursor_(v);
  }

  // Pans down or up just enough that the cursor's row shows, on a tab taller than the screen.
  keepCursor_(v) {
    if (v.el.scrollHeight <= v.el.clientHeight) return;
    const cell = v.term._core?._renderService?.dimensions?.css?.cell;
    if (!cell || !cell.height) return;
    const top = v.term.buffer.active.cursorY * cell.height;
    if (top < v.el.scrollTop) v.el.scrollTop = top;
    else if (top + 2 * cell.height > v.el.scrollTop + v.el.clientHeight) v.el.scrollTop = top + 2 * cell.height - v.el.clientHeight;
  }

  // Two fingers apart or together: the chosen tab's text grows or shrinks, from what it was when the
  // pinch began; done ends the pinch.
  pinch_(scale, done) {
    if (done) {
      this.pinchFrom_ = 0;
      return;
    }
    if (!this.pinchFrom_) this.pinchFrom_ = this.zoom_;
    this.zoom_ = Math.max(MIN_ZOOM, Math.min(MAX_ZOOM, this.pinchFrom_ * scale));
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v) this.show_(v, v.term.cols, v.term.rows);
  }

  get zoom() {
    return this.zoom_;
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
    this.fit();
  }

  // The chosen tab's size in cells, or null.
  size() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    return v ? { cols: v.term.cols, rows: v.term.rows } : null;
  }

  // Input to the chosen tab from outside the terminal (the key bar).
  send(data) {
    if (this.chosen_ === null || this.watchOnly_) return;
    this.onInput_(this.chosen_, data);
    this.views_.get(this.chosen_)?.term.focus();
  }

  applicationCursor() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    return Boolean(v && v.term.modes.applicationCursorKeysMode);
  }

  focus() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v && !this.watchOnly_) v.term.focus();
  }

  scrolledBack() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (!v) return false;
    const b = v.term.buffer.active;
    return b.viewportY < b.baseY;
  }

  toBottom() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v) v.term.scrollToBottom();
  }

  // The chosen tab's selection, else the lines on its screen (as scrolled), as text.
  copyText() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (!v) return '';
    if (v.term.hasSelection()) return v.term.getSelection();
    const b = v.term.buffer.active;
    const lines = [];
    for (let y = b.viewportY; y < b.viewportY + v.term.rows; y++) {
      const line = b.getLine(y);
      if (!line) break;
      // A wrapped line continues the one above it, as one line of text.
      const text = line.translateToString(true);
      if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
      else lines.push(text);
    }
    while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
    return lines.join('\n');
  }

  clearSelection() {
    const v = this.chosen_ !== null && this.views_.get(this.chosen_);
    if (v) v.term.clearSelection();
  }
}

// The cell under a point of the screen, in buffer lines (scrollback included).
function cellAt(v, x, y) {
  const screen = v.el.querySelector('.xterm-screen');
  const r = screen.getBoundingClientRect();
  const { term } = v;
  const col = Math.max(0, Math.min(term.cols - 1, Math.floor(((x - r.left) / r.width) * term.cols)));
  const row = Math.max(0, Math.min(term.rows - 1, Math.floor(((y - r.top) / r.height) * term.rows)));
  return { col, row: row + term.buffer.active.viewportY, lineHeight: r.height / term.rows };
}

// Selects the word under the cell, or the whole line when the cell is blank.
function selectWord(term, at) {
  const line = term.buffer.active.getLine(at.row);
  const text = line ? line.translateToString(false) : '';
  const blank = (i) => i < 0 || i >= text.length || /\s/.test(text[i]);
  if (blank(at.col)) {
    term.selectLines(at.row, at.row);
    return { col: 0, row: at.row };
  }
  let start = at.col;
  let end = at.col;
  while (!blank(start - 1)) start--;
  while (!blank(end + 1)) end++;
  term.select(start, at.row, end - start + 1);
  return { col: start, row: at.row };
}

// From anchor to the cell, in reading order, both included.
function selectSpan(term, anchor, at) {
  let [a, b] = [anchor, at];
  if (b.row < a.row || (b.row === a.row && b.col < a.col)) [a, b] = [b, a];
  term.select(a.col, a.row, (b.row - a.row) * term.cols + b.col - a.col + 1);
}

// Swipes scroll the history, a fling keeps scrolling for a moment, a long press selects a word and
// dragging after it extends the selection. A tap stays a tap (it focuses the terminal). A full-screen
// program (the alternate screen) has no history here: a swipe is arrow keys to it, as a wheel is
// in other terminals. send(data) types into the tab.
//
// A tab drawn larger than the screen pans: a sideways drag moves across it, and an upward or downward
// one moves over its rows while there are rows beyond the edge. Two fingers pinch to zoom: pinch(scale,
// done) with the scale since the pinch began.
function touchControl(v, send, pinch) {
  const { el, term } = v;
  const canPan = (dx, dy) => {
    if (Math.abs(dx) > Math.abs(dy)) return el.scrollWidth > el.clientWidth;
    if (dy > 0) return el.scrollTop > 0;
    return el.scrollTop + el.clientHeight < el.scrollHeight - 1;
  };
  let spread = 0; // the distance between two fingers when their pinch began
  const apart = (ts) => Math.hypot(ts[0].clientX - ts[1].clientX, ts[0].clientY - ts[1].clientY);
  const scroll = (lines) => {
    if (term.buffer.active.type !== 'alternate') {
      term.scrollLines(lines);
      return;
    }
    const arrow = (term.modes.applicationCursorKeysMode ? '\x1bO' : '\x1b[') + (lines < 0 ? 'A' : 'B');
    send(arrow.repeat(Math.abs(lines)));
  };
  let touch = null; // {x, y, mode: press | scroll | select, timer, acc, vy, t, anchor}
  let fling = 0;
  const stopFling = () => {
    cancelAnimationFrame(fling);
    fling = 0;
  };
  el.addEventListener('contextmenu', (ev) => ev.preventDefault());
  el.addEventListener('touchstart', (ev) => {
    stopFling();
    if (ev.touches.length !== 1) {
      if (touch) clearTimeout(touch.timer);
      touch = null;
      spread = ev.touches.length === 2 ? apart(ev.touches) : 0;
      return;
    }
    const p = ev.touches[0];
    touch = { x: p.clientX, y: p.clientY, mode: 'press', acc: 0, vy: 0, t: ev.timeStamp, anchor: null };
    touch.timer = setTimeout(() => {
      if (!touch || touch.mode !== 'press') return;
      touch.mode = 'select';
      touch.anchor = selectWord(term, cellAt(v, touch.x, touch.y));
      navigator.vibrate?.(10);
    }, LONG_PRESS_MS);
  }, { passive: true });
  el.addEventListener('touchmove', (ev) => {
    if (spread > 0 && ev.touches.length === 2) {
      ev.preventDefault();
      pinch(apart(ev.touches) / spread, false);
      return;
    }
    if (!touch || ev.touches.length !== 1) return;
    const p = ev.touches[0];
    if (touch.mode === 'press') {
      if (Math.hypot(p.clientX - touch.x, p.clientY - touch.y) < SLOP_PX) return;
      clearTimeout(touch.timer);
      touch.mode = canPan(p.clientX - touch.x, p.clientY - touch.y) ? 'pan' : 'scroll';
      touch.px = touch.x;
    }
    ev.preventDefault();
    if (touch.mode === 'select') {
      selectSpan(term, touch.anchor, cellAt(v, p.clientX, p.clientY));
      return;
    }
    if (touch.mode === 'pan') {
      el.scrollLeft -= p.clientX - touch.px;
      el.scrollTop -= p.clientY - touch.y;
      touch.px = p.clientX;
      touch.y = p.clientY;
      return;
    }
    const dy = p.clientY - touch.y;
    const dt = Math.max(1, ev.timeStamp - touch.t);
    touch.vy = 0.8 * (dy / dt) + 0.2 * touch.vy;
    touch.y = p.clientY;
    touch.t = ev.timeStamp;
    touch.acc += dy;
    const lh = cellAt(v, p.clientX, p.clientY).lineHeight;
    const lines = Math.trunc(touch.acc / lh);
    if (lines !== 0) {
      touch.acc -= lines * lh;
      scroll(-lines); // the finger moves the text: down shows what came before
    }
  }, { passive: false });
  const end = (ev) => {
    if (spread > 0 && ev.touches.length < 2) {
      spread = 0;
      pinch(1, true);
    }
    if (!touch) return;
    clearTimeout(touch.timer);
    const done = touch;
    touch = null;
    if (done.mode === 'select') {
      ev.preventDefault(); // no click: it would clear the selection
      return;
    }
    if (done.mode !== 'scroll' || Math.abs(done.vy) < 0.3) return;
    // A fling: keep going, slowing down, in lines per frame.
    let speed = done.vy * 16;
    let acc = 0;
    const lh = cellAt(v, done.x, done.y).lineHeight;
    const step = () => {
      acc += speed;
      const lines = Math.trunc(acc / lh);
      if (lines !== 0) {
        acc -= lines * lh;
        scroll(-lines);
      }
      speed *= 0.95;
      fling = Math.abs(speed) > 0.5 ? requestAnimationFrame(step) : 0;
    };
    fling = requestAnimationFrame(step);
  };
  el.addEventListener('touchend', end, { passive: false });
  el.addEventListener('touchcancel', () => {
    if (touch) clearTimeout(touch.timer);
    touch = null;
  });
}
