// The page: sign-in, then the tabs of the user's workstation through the relay.

import { SignInError, relayURL, requestCode, serviceBase, signOut, storedSignIn, verifyCode } from './auth.js';
import { RelayLink } from './relay.js';
import { TerminalViews } from './terminal.js';
import { KeyBar } from './keybar.js';

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const CHOSEN_STORE = 'vorn.chosenTab';
const NOTICE_STORE = 'vorn.notice';

const STATE_TEXT = {
  connecting: 'connecting…',
  waiting: 'connected, waiting for the agent…',
  offline: 'agent offline',
  sealed: 'sealed · not verified',
  replaced: 'replaced by another phone',
  refused: 'signed out by the server',
  retrying: 'reconnecting',
  closed: 'signed out',
};

let base = '';
let link = null;
let views = null;
let sessions = [];
let idleTimer = 0;

function idleText(lastActivityAt) {
  const secs = Math.max(0, Math.floor(Date.now() / 1000) - lastActivityAt);
  if (secs < 60) return 'active';
  if (secs < 3600) return `idle ${Math.floor(secs / 60)}m`;
  if (secs < 86400) return `idle ${Math.floor(secs / 3600)}h`;
  return `idle ${Math.floor(secs / 86400)}d`;
}

// Names and directories come from the wire: they only ever go in as text.
function renderTabs() {
  const nav = $('tabs');
  nav.replaceChildren();
  for (const s of sessions) {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'tab');
    b.setAttribute('aria-selected', views.chosen === s.key ? 'true' : 'false');
    b.dataset.id = s.id;
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = s.name;
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = `${idleText(s.lastActivityAt)} · ${s.cwd}`;
    b.title = `${s.name} — ${s.cwd} (${s.shell})`;
    b.append(name, meta);
    b.addEventListener('click', () => chooseTab(s));
    nav.appendChild(b);
  }
  $('no-tab').hidden = sessions.length > 0;
}

function chooseTab(s) {
  sessionStorage.setItem(CHOSEN_STORE, s.id);
  views.choose(s.key);
  renderTabs();
}

function onSessions(list) {
  // The daemon lists its tabs in no fixed order: oldest first keeps them where the thumb expects.
  sessions = [...list].sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
  views.keep(new Set(list.map((s) => s.key)));
  if (views.chosen === null && list.length > 0) {
    const wanted = sessionStorage.getItem(CHOSEN_STORE);
    chooseTab(list.find((s) => s.id === wanted) || list[0]);
    return;
  }
  renderTabs();
}

function showState(state, retryIn) {
  const el = $('state');
  el.dataset.state = state;
  $('main').dataset.state = state; // dims the last known tabs while no agent is there
  el.textContent = state === 'retrying' ? `reconnecting in ${retryIn}s` : STATE_TEXT[state] || state;
  el.title = state === 'sealed'
    ? 'Sealed end to end with the key your workstation announced. The relay could still swap that key: nothing checks it yet.'
    : '';
  $('notice').hidden = state !== 'replaced';
  if (state === 'refused') {
    // The token was revoked or has expired: only a new sign-in helps, on a fresh page.
    signOut();
    sessionStorage.setItem(NOTICE_STORE, 'The server no longer accepts this phone\'s sign-in. Sign in again.');
    location.reload();
  }
}

function startMain(signIn) {
  $('signin').hidden = true;
  $('main').hidden = false;
  views = new TerminalViews($('terminals'),
    (key, data, binary) => {
      const s = sessions.find((x) => x.key === key);
      if (!s) return;
      const bytes = binary ? Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff) : utf8.encode(data);
      link.sendInput(s.id, bytes);
    },
    (key, cols, rows) => {
      const s = sessions.find((x) => x.key === key);
      if (s) link.sendResize(s.id, cols, rows);
    });
  new KeyBar($('keybar'), views);
  link = new RelayLink(relayURL(signIn));
  link.addEventListener('state', (ev) => showState(ev.detail.state, ev.detail.retryIn));
  link.addEventListener('sessions', (ev) => onSessions(ev.detail.sessions));
  link.addEventListener('rekey', () => {
    views.resetAll();
    views.resendSize();
  });
  link.addEventListener('output', (ev) => views.write(ev.detail.key, ev.detail.bytes));
  link.start();
  idleTimer = setInterval(renderTabs, 15000);
}

function showSignIn(message = '') {
  $('main').hidden = true;
  $('signin').hidden = false;
  $('email-form').hidden = false;
  $('code-form').hidden = true;
  $('signin-error').textContent = message;
  $('email').focus();
}

function wireSignIn() {
  let attempt = '';
  let email = '';
  const fail = (err) => {
    $('signin-error').textContent = err instanceof SignInError ? err.message : 'something went wrong';
  };
  $('email-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    email = $('email').value.trim();
    if (!email) return;
    $('signin-error').textContent = '';
    try {
      attempt = await requestCode(base, email);
    } catch (err) {
      fail(err);
      return;
    }
    $('code-email').textContent = email;
    $('email-form').hidden = true;
    $('code-form').hidden = false;
    $('code').value = '';
    $('code').focus();
  });
  $('code-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const code = $('code').value.trim();
    if (code.length !== 6) {
      $('signin-error').textContent = 'the code has 6 digits';
      return;
    }
    $('signin-error').textContent = '';
    try {
      startMain(await verifyCode(base, attempt, code, email));
    } catch (err) {
      fail(err);
    }
  });
  $('code-back').addEventListener('click', () => showSignIn());
}

function wireMain() {
  $('sign-out').addEventListener('click', () => {
    if (link) link.stop();
    clearInterval(idleTimer);
    signOut();
    // Start over from a clean page: no terminal of the last user stays in memory.
    location.reload();
  });
  $('take-over').addEventListener('click', () => link && link.takeOver());
  $('font-down').addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    if (views) views.setFontSize(views.fontSize - 1);
  });
  $('font-up').addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    if (views) views.setFontSize(views.fontSize + 1);
  });
  // The phone's keyboard shrinks the visual viewport: keep the key row above it.
  if (window.visualViewport) {
    const follow = () => document.documentElement.style.setProperty('--vh', `${window.visualViewport.height}px`);
    window.visualViewport.addEventListener('resize', follow);
    follow();
  }
}

async function main() {
  if (!window.isSecureContext || !crypto.subtle) {
    document.body.textContent = 'This page needs https (or a loopback address) for its sealed link.';
    return;
  }
  base = await serviceBase();
  wireSignIn();
  wireMain();
  const signIn = storedSignIn(base);
  const notice = sessionStorage.getItem(NOTICE_STORE) || '';
  sessionStorage.removeItem(NOTICE_STORE);
  if (signIn) startMain(signIn);
  else showSignIn(notice);
}

main();
