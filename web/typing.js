// Text from a phone's keyboard. Mobile keyboards do not type keys: they edit the text field they
// see (compose a word, replace it with a suggestion, correct an earlier word, dictate), and the
// events that say so differ between keyboards. So the field's text is the truth: every change to it
// reaches the tab as the erasing (DEL per character) and typing that turn what the tab was sent into
// what the field holds now. Keys that are not text (Enter, arrows, Ctrl combinations) stay with the
// terminal widget, and start the field over, since the line they act on is no longer the field's.

const DEL = '\x7f';
// A field this long with nothing being composed starts over after a space: the keyboard needs only
// the last words for its suggestions, and each change is compared with all of it.
const LONG_FIELD = 512;

// The part of before and after that both start with, never ending inside a surrogate pair.
export function commonPrefix(before, after) {
  const n = Math.min(before.length, after.length);
  let i = 0;
  while (i < n && before.charCodeAt(i) === after.charCodeAt(i)) i++;
  if (i > 0 && i < before.length && before.charCodeAt(i - 1) >= 0xd800 && before.charCodeAt(i - 1) <= 0xdbff) i--;
  return i;
}

// The bytes that turn the tab's copy of the field (before) into the field's text (after), with the
// cursor at the end of both: a shell erases one character per DEL, whatever its width.
export function editBytes(before, after) {
  const keep = commonPrefix(before, after);
  const erase = [...before.slice(keep)].length;
  return DEL.repeat(erase) + after.slice(keep).replace(/\r?\n/g, '\r');
}

function printable(ev) {
  return !ev.ctrlKey && !ev.metaKey && !ev.altKey && typeof ev.key === 'string' && [...ev.key].length === 1;
}

export class Typing {
  // host: an ancestor of the widget's textarea, whose capturing listeners run before the widget's;
  // send(data) types into the tab and returns false when it changed the data on the way (a held
  // modifier), after which the tab's line is no longer the field's.
  constructor(host, textarea, send) {
    this.field_ = textarea;
    this.send_ = send;
    this.sent_ = ''; // the field's text as the tab has it
    this.ownKey_ = false; // the keydown went to the field, so its keypress must not reach the widget
    this.composing_ = false;
    this.resetDue_ = false; // a held modifier changed text typed while composing
    const own = (type, fn) => host.addEventListener(type, (ev) => {
      if (ev.target !== textarea) return;
      fn(ev);
    }, true);
    own('keydown', (ev) => this.keydown_(ev));
    own('keypress', (ev) => {
      if (this.ownKey_) ev.stopPropagation();
    });
    own('input', (ev) => {
      ev.stopPropagation();
      this.sync_();
    });
    own('compositionstart', (ev) => {
      ev.stopPropagation();
      this.composing_ = true;
    });
    own('compositionupdate', (ev) => ev.stopPropagation());
    own('compositionend', (ev) => {
      ev.stopPropagation();
      this.composing_ = false;
      this.sync_();
      if (this.resetDue_) this.reset_();
    });
    // The widget empties the field when it loses the focus.
    own('blur', () => {
      this.sent_ = '';
    });
  }

  keydown_(ev) {
    this.ownKey_ = false;
    // 229: the keyboard is composing; the input event that follows says what changed.
    if (ev.isComposing || ev.keyCode === 229) {
      ev.stopPropagation();
      return;
    }
    const f = this.field_;
    const atEnd = f.selectionStart === f.value.length && f.selectionEnd === f.value.length;
    if (printable(ev) || (ev.key === 'Backspace' && f.value !== '' && atEnd && !ev.ctrlKey && !ev.altKey)) {
      // The field takes the character (or loses one), so that the keyboard's suggestions see it.
      this.ownKey_ = true;
      ev.stopPropagation();
      return;
    }
    if (['Shift', 'Control', 'Alt', 'Meta', 'CapsLock', 'Dead', 'Unidentified'].includes(ev.key)) return;
    this.reset_();
  }

  sync_() {
    const now = this.field_.value;
    const data = editBytes(this.sent_, now);
    this.sent_ = now;
    if (data === '') return;
    const same = this.send_(data);
    // Emptying the field under a word being composed would have the keyboard type it again: the
    // word stays, taken as sent, and the field starts over when the composing ends.
    if (this.composing_) {
      this.resetDue_ ||= !same;
      return;
    }
    if (!same || data.includes('\r') || (now.length > LONG_FIELD && /\s$/.test(now))) this.reset_();
  }

  // Starts the field over: what comes next is typed after whatever the tab's line holds now.
  reset_() {
    this.field_.value = '';
    this.sent_ = '';
    this.resetDue_ = false;
  }
}
