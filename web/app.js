// The page: sign-in, then the tabs of the user's workstations through the relay, and pairing with a
// workstation from the link `vorn pair` prints.

import { SignInError, relayURL, requestCode, serviceBase, signOut, storedSignIn, verifyCode } from './auth.js';
import { canPair, loadKeys, openLink, parsePairLink } from './relay.js';
import { TerminalViews } from './terminal.js';
import { KeyBar } from './keybar.js';

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const CHOSEN_STORE = 'vorn.chosenTab';
const STATION_STORE = 'vorn.chosenStation';
const NOTICE_STORE = 'vorn.notice';

const STATE_TEXT = {
  connecting: 'connecting…',
  waiting: 'connected, waiting for the agent…',
  offline: 'agent offline',
  sealed: 'sealed · not verified',
  verified: 'sealed · verified',
  verifying: 'verifying the workstation…',
  unpaired: 'not paired',
  pairing: 'pairing…',
  replaced: 'replaced by another phone',
  refused: 'signed out by the server',
  retrying: 'reconnecting',
  closed: 'signed out',
};

let base = '';
let signIn = null;
let link = null;
let views = null;
let sessions = [];
let stations = [];
let station = ''; // the workstation whose tabs are shown: its identity's fingerprint, '' in version 1
let idleTimer = 0;
let linkGen = 0; // which call to relink opens the link
const lastTab = new Map(); // station -> the key of the tab last chosen there, so coming back finds it
// A pairing link's secret and fingerprint, held in memory only until the link takes it.
let pendingPair = null;

function idleText(lastActivityAt) {
  const secs = Math.max(0, Math.floor(Date.now() / 1000) - lastActivityAt);
  if (secs < 60) return 'active';
  if (secs < 3600) return `idle ${Math.floor(secs / 60)}m`;
  if (secs < 86400) return `idle ${Math.floor(secs / 3600)}h`;
  return `idle ${Math.floor(secs / 86400)}d`;
}

// Names and directories come from the wire: they only ever go in as text.
function renderTabs() {
  renderStations();
  const nav = $('tabs');
  nav.replaceChildren();
  const shown = sessions.filter((s) => s.station === station);
  for (const s of shown) {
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
  $('no-tab').hidden = shown.length > 0;
}

// The workstations, when there is more than one to choose from.
function renderStations() {
  const nav = $('stations');
  nav.replaceChildren();
  nav.hidden = stations.length < 2;
  if (nav.hidden) return;
  for (const st of stations) {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('aria-pressed', st.station === station ? 'true' : 'false');
    b.dataset.station = st.station;
    b.dataset.state = st.verified ? 'verified' : st.refused ? 'unpaired' : 'verifying';
    // Two daemons on one host announce the same name: their fingerprints tell them apart.
    const twin = stations.some((o) => o !== st && o.workstation === st.workstation);
    b.textContent = twin ? `${st.workstation} · ${st.station.slice(0, 4)}` : st.workstation;
    b.title = `${st.workstation}: ${st.verified ? 'sealed · verified' : st.refused ? 'not paired' : 'verifying…'}`;
    b.addEventListener('click', () => chooseStation(st.station));
    nav.appendChild(b);
  }
}

function chooseStation(fp) {
  station = fp;
  sessionStorage.setItem(STATION_STORE, fp);
  const last = lastTab.get(fp);
  const s = sessions.find((x) => x.key === last) || sessions.find((x) => x.station === fp);
  if (s) chooseTab(s);
  else {
    views.choose(null);
    renderTabs();
  }
}

function chooseTab(s) {
  sessionStorage.setItem(CHOSEN_STORE, s.id);
  lastTab.set(s.station, s.key);
  views.choose(s.key);
  renderTabs();
}

function onSessions(list, known) {
  // The daemon lists its tabs in no fixed order: oldest first keeps them where the thumb expects.
  sessions = [...list].sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
  stations = known;
  views.keep(new Set(list.map((s) => s.key)));
  // Version 1 has no stations; version 2 shows the one chosen before, else the first.
  if (stations.length === 0) station = sessions.length > 0 ? sessions[0].station : station;
  else if (!stations.some((st) => st.station === station)) {
    const wanted = sessionStorage.getItem(STATION_STORE);
    station = (stations.find((st) => st.station === wanted) || stations[0]).station;
  }
  const mine = list.filter((s) => s.station === station);
  const chosen = sessions.find((s) => s.key === views.chosen);
  if ((!chosen || chosen.station !== station) && mine.length > 0) {
    const wanted = sessionStorage.getItem(CHOSEN_STORE);
    chooseTab(mine.find((s) => s.id === wanted) || mine[0]);
    return;
  }
  renderTabs();
}

function showMessage(text) {
  $('message').textContent = text;
  $('message').hidden = text === '';
}

function showState(state, retryIn) {
  const el = $('state');
  el.dataset.state = state;
  $('main').dataset.state = state; // dims the last known tabs while no agent is there
  el.textContent = state === 'retrying' ? `reconnecting in ${retryIn}s` : STATE_TEXT[state] || state;
  el.title = {
    sealed: 'Sealed end to end with the key your workstation announced. The relay could still swap that key: nothing checks it yet.',
    verified: 'Sealed end to end with keys agreed with the workstation this phone paired with: the relay can neither read nor change what passes.',
  }[state] || '';
  $('notice').hidden = state !== 'replaced';
  if (state === 'refused') {
    // The token was revoked or has expired: only a new sign-in helps, on a fresh page.
    signOut();
    sessionStorage.setItem(NOTICE_STORE, 'The server no longer accepts this phone\'s sign-in. Sign in again.');
    location.reload();
  }
}

function startMain(given) {
  signIn = given;
  $('signin').hidden = true;
  $('main').hidden = false;
  views = new TerminalViews($('terminals'),
    (key, data, binary) => {
      const s = sessions.find((x) => x.key === key);
      if (!s) return;
      const bytes = binary ? Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff) : utf8.encode(data);
      link?.sendInput(s, bytes);
    },
    (key, cols, rows) => {
      const s = sessions.find((x) => x.key === key);
      if (s) link?.sendResize(s, cols, rows);
    });
  new KeyBar($('keybar'), views);
  relink();
  idleTimer = setInterval(renderTabs, 15000);
}

// (Re)opens the link, in the version relay.js chooses for what this phone holds now.
async function relink() {
  const gen = ++linkGen;
  let pairing = pendingPair;
  pendingPair = null;
  if (link) link.stop();
  link = null;
  const keys = await loadKeys();
  if (pairing && !(await canPair())) {
    pairing.secret.fill(0);
    pairing = null;
    showMessage('This browser cannot pair: its WebCrypto has no Ed25519. Use a current browser.');
  }
  if (gen !== linkGen) {
    pairing?.secret.fill(0); // a later call opens the link, with the pairing given last
    return;
  }
  link = openLink(relayURL(signIn), keys, pairing);
  link.addEventListener('state', (ev) => showState(ev.detail.state, ev.detail.retryIn));
  link.addEventListener('sessions', (ev) => onSessions(ev.detail.sessions, ev.detail.stations));
  link.addEventListener('rekey', (ev) => {
    const st = ev.detail.station;
    if (st === '') views.resetAll();
    else views.resetWhere((key) => key.startsWith(`${st}/`));
    views.resendSize();
  });
  link.addEventListener('output', (ev) => views.write(ev.detail.key, ev.detail.bytes));
  link.addEventListener('notice', (ev) => showMessage(ev.detail.text));
  link.addEventListener('pairing', (ev) => onPairing(ev.detail));
  link.start();
  if (keys.lost.length > 0) {
    showMessage(`This browser has lost this phone's key (its storage was cleared), so ${[...new Set(keys.lost)].join(', ')} `
      + 'no longer knows it: pair again with the link `vorn pair` prints there.');
  }
}

// A pairing link opened (or pasted into) this page: its fragment leaves the history at once, and the
// secret stays in memory only.
function takePairLink() {
  if (!location.hash.startsWith('#pair=')) return null;
  const found = parsePairLink(location.hash);
  history.replaceState(null, '', location.pathname + location.search);
  if (!found) showMessage('This pairing link is incomplete: open the whole link `vorn pair` printed.');
  return found;
}

// A name the daemon can list the phone by, should the user not give one.
function defaultPhoneName() {
  const ua = navigator.userAgent;
  const platform = /Android/.test(ua) ? 'android' : /iPhone|iPad|iPod/.test(ua) ? 'ios'
    : /Mac OS X/.test(ua) ? 'mac' : /Windows/.test(ua) ? 'windows' : /Linux|X11/.test(ua) ? 'linux' : 'phone';
  const browser = /Firefox\//.test(ua) ? 'firefox' : /Edg\//.test(ua) ? 'edge'
    : /Chrom(e|ium)\//.test(ua) ? 'chrome' : /Safari\//.test(ua) ? 'safari' : 'browser';
  return `${platform}-${browser}`;
}

function onPairing(p) {
  const panel = $('pairing');
  const text = $('pairing-text');
  $('pair-form').hidden = p.stage !== 'found';
  $('pairing-fp').hidden = p.stage !== 'sent';
  panel.hidden = !['wait', 'found', 'sent'].includes(p.stage);
  if (p.stage === 'wait') {
    text.textContent = 'Pairing: waiting for the workstation…';
    showMessage(''); // what was said before this pairing no longer applies
  }
  if (p.stage === 'found') {
    text.textContent = `Pair this phone with ${p.workstation}?`;
    if (!$('phone-name').value) $('phone-name').value = defaultPhoneName();
  }
  if (p.stage === 'sent') {
    text.textContent = `Confirm on ${p.workstation}: \`vorn pair\` shows this phone's name and this fingerprint.`;
    $('pairing-fp').textContent = p.phoneFingerprint;
  }
  if (p.stage === 'done') showMessage(`Paired with ${p.workstation}.`);
  if (p.stage === 'failed') showMessage(`Not paired: ${p.text}.`);
  // Nothing paired after all: back to the version every daemon without phones speaks.
  if ((p.stage === 'failed' || p.stage === 'cancelled') && link.pairedCount === 0) relink();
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
  $('pair-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const name = $('phone-name').value.trim() || defaultPhoneName();
    if (link) link.confirmPair(name);
  });
  $('pair-cancel').addEventListener('click', () => link && link.cancelPair());
  window.addEventListener('hashchange', () => {
    const found = takePairLink();
    if (!found) return;
    pendingPair = found;
    if (link) relink();
  });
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
  pendingPair = takePairLink();
  if (!window.isSecureContext || !crypto.subtle) {
    document.body.textContent = 'This page needs https (or a loopback address) for its sealed link.';
    return;
  }
  base = await serviceBase();
  wireSignIn();
  wireMain();
  const stored = storedSignIn(base);
  const notice = sessionStorage.getItem(NOTICE_STORE) || '';
  sessionStorage.removeItem(NOTICE_STORE);
  if (stored) startMain(stored);
  else showSignIn(notice || (pendingPair ? 'Sign in to pair this phone with your workstation.' : ''));
}

main();
