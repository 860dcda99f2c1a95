// The page: sign-in, then the tabs of the user's workstations through the relay, and pairing with a
// workstation from the link `vorn pair` prints.

import { SignInError, relayURL, requestCode, serviceBase, signOut, storedSignIn, verifyCode } from './auth.js';
import { canPair, findPairedOnly, loadKeys, openLink, parsePairLink } from './relay.js';
import { TerminalViews } from './terminal.js';
import { KeyBar } from './keybar.js';
import { disablePush, enablePush, pushWanted, subscription, takeAnswer } from './notify.js';

const $ = (id) => document.getElementById(id);
const utf8 = new TextEncoder();
const CHOSEN_STORE = 'vorn.chosenTab';
const STATION_STORE = 'vorn.chosenStation';
const NOTICE_STORE = 'vorn.notice';
const NO_TAB = 'No tab yet. Start one on your workstation with `vorn new`.';
const PAIRED_NOTICE_MS = 6000; // "Paired with" is good news: it goes by itself
const TOAST_MS = 1500;
const LOOK_AGAIN_MS = 20000;
// The keyboard is taken as open when the visible height falls this far below the tallest seen at
// the same width (a browser bar coming and going is less than that).
const KEYBOARD_FRACTION = 0.8;

const STATE_TEXT = {
  connecting: 'connecting…',
  waiting: 'connected, waiting for the agent…',
  offline: 'agent offline',
  sealed: 'sealed · not verified',
  verified: 'sealed · verified',
  verifying: 'verifying the workstation…',
  skew: 'another version of vorn',
  unpaired: 'not paired',
  pairing: 'pairing…',
  replaced: 'replaced by another phone',
  refused: 'signed out by the server',
  retrying: 'reconnecting',
  stalled: 'reconnecting…',
  nonet: 'no network',
  closed: 'signed out',
};

let base = '';
let signIn = null;
let link = null;
let pushText = null; // the push subscription every workstation gets ('' for none); null: not known yet
let answer = null; // {tab, bytes}: a quick answer tapped on a notification, typed once its tab is listed
let views = null;
let sessions = [];
let stations = [];
let station = ''; // the workstation whose tabs are shown: its identity's fingerprint, '' in version 1
let idleTimer = 0;
let linkGen = 0; // which call to relink opens the link
const lastTab = new Map(); // station -> the key of the tab last chosen there, so coming back finds it
// A pairing link's secret and fingerprint, held in memory only until the link takes it.
let pendingPair = null;
// Workstations that take paired phones only, seen while this browser (paired with none) found no agent.
let pairedOnly = [];
let messageTimer = 0;
let lookTimer = 0; // while version 1 finds no agent, look again now and then: a workstation may come
let toastTimer = 0;
const ended = new Map(); // tab key -> the tab as last announced, for tabs that went while shown here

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
  const scroll = nav.scrollLeft;
  nav.replaceChildren();
  const shown = sessions.filter((s) => s.station === station);
  let chosenChip = null;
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
    let state = idleText(s.lastActivityAt);
    if (s.ended) {
      b.dataset.ended = '';
      state = s.exitStatus === null ? 'ended' : `ended (${s.exitStatus})`;
    } else if (s.attention) {
      b.dataset.attention = s.attention.kind;
      state = ATTENTION_TEXT[s.attention.kind] || 'needs you';
    }
    const here = s.terminals > 0 ? ` · ${s.terminals} terminal${s.terminals > 1 ? 's' : ''}` : '';
    const size = s.cols > 0 ? ` · ${s.cols}×${s.rows}` : '';
    meta.textContent = `${state}${here}${size} · ${s.cwd}`;
    b.title = `${s.name} — ${s.cwd} (${s.shell})${s.attention && s.attention.text ? `: ${s.attention.text}` : ''}`;
    b.append(name, meta);
    b.addEventListener('click', () => chooseTab(s));
    nav.appendChild(b);
    if (views.chosen === s.key) chosenChip = b;
  }
  nav.scrollLeft = scroll;
  renderPresence(shown.find((s) => s.key === views.chosen));
  renderAttention(shown);
  // A tab newly on screen brings its chip in sight; later renders leave the strip where the thumb put it.
  if (chosenChip && views.chosen !== chipInSight) chosenChip.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  chipInSight = chosenChip ? views.chosen : null;
  showHint(shown.length);
  showAccess();
}

// Who else has the tab and whose size it has, in words: "also on: 1 terminal, 1 phone · size from the
// terminal". The phones the announce counts include this one while it shows the tab.
function presenceText(s) {
  if (s.ended) return '';
  const phones = Math.max(0, s.phones - (s.key === views.chosen && s.station !== '' ? 1 : 0));
  const count = (n, what) => `${n} ${what}${n > 1 ? 's' : ''}`;
  const others = [];
  if (s.terminals > 0) others.push(count(s.terminals, 'terminal'));
  if (phones > 0) others.push(count(phones, 'phone'));
  const parts = others.length ? [`also on: ${others.join(', ')}`] : [];
  if (s.sizedBy === 'terminal') parts.push('size from the terminal');
  else if (s.sizedBy === 'phone') parts.push(s.sizedHere ? 'size from this phone' : 'size from another phone');
  return parts.join(' · ');
}

// A line under the tabs for the tab on screen, while someone else has it or another device sizes it.
function renderPresence(s) {
  const text = s ? presenceText(s) : '';
  const el = $('presence');
  el.hidden = text === '' || text === 'size from this phone';
  el.textContent = s && s.cols > 0 ? `${text} · ${s.cols}×${s.rows}` : text;
}

// The banner names a tab that wants the user and is not on screen: the latest to ask, of this workstation.
let attentionTab = null;
function renderAttention(shown) {
  const waiting = shown.filter((s) => s.attention && !s.ended && s.key !== views.chosen);
  const s = waiting.length ? waiting.reduce((a, b) => ((b.attention.at || 0) >= (a.attention.at || 0) ? b : a)) : null;
  attentionTab = s;
  $('attention').hidden = !s;
  if (!s) return;
  const more = waiting.length > 1 ? ` (+${waiting.length - 1})` : '';
  $('attention-text').textContent = `${s.name} needs you: ${ATTENTION_TEXT[s.attention.kind] || 'attention'}${more}`;
}

// A tab asked for in the address (a tapped notification opens /#tab=<id>), chosen once it is listed.
let askedTab = '';
function takeAskedTab() {
  const m = /^#tab=([0-9a-z]{1,64})$/.exec(location.hash);
  if (!m) return;
  askedTab = m[1];
  history.replaceState(null, '', location.pathname + location.search);
}

let chipInSight = null; // the tab whose chip was last brought in sight
const ATTENTION_TEXT = {
  bell: 'bell', notification: 'notified', command: 'command done', exit: 'shell exited', quiet: 'waiting for you',
};

// This phone may only watch the workstation shown: no keyboard, no key bar, no changes to tabs.
function watchingOnly() {
  return stations.some((st) => st.station === station && st.watchOnly);
}

// The tab menu's items: only where the link can make tabs and this phone may.
function showAccess() {
  const watch = watchingOnly();
  $('main').classList.toggle('watch-only', watch);
  views.setWatchOnly(watch);
  $('watching').hidden = !watch;
  if (watch) {
    const st = stations.find((x) => x.station === station);
    $('watching').textContent = `This phone only watches ${st ? st.workstation : 'this workstation'}: `
      + 'it cannot type, resize, or make, rename or close tabs.';
  }
  const can = Boolean(link && link.makeTab) && station !== '' && !watch;
  const chosen = sessions.find((s) => s.key === views.chosen && !s.ended);
  $('tab-new').hidden = !can;
  $('tab-fit').hidden = !can || !chosen;
  $('tab-rename').hidden = !can || !chosen;
  $('tab-close').hidden = !can || !chosen;
  $('tab-file').hidden = !can || !chosen || !link.sendFile;
}

// The empty screen says why it is empty: no tab yet, or a workstation that takes paired phones only.
function showHint(count) {
  const hint = $('no-tab');
  hint.hidden = count > 0;
  if (hint.hidden) return;
  if (pairedOnly.length > 0 && link && link.pairedCount === 0) {
    const unique = [...new Set(pairedOnly.map((p) => p.workstation))];
    const names = unique.join(', ');
    setText(hint, `${names} ${unique.length > 1 ? 'take' : 'takes'} paired phones only, and this browser is not `
      + `paired with ${unique.length > 1 ? 'them' : 'it'}. To use it here, run \`vorn pair\` on ${names} and open `
      + 'the link it prints in this browser.');
  } else {
    setText(hint, NO_TAB);
  }
}

// Our own texts mark command names with backticks: they are shown as code. Text from the wire may
// be part of it, so everything goes in as text nodes.
function setText(el, text) {
  const parts = text.split('`');
  el.replaceChildren(...parts.map((part, i) => {
    if (i % 2 === 0) return document.createTextNode(part);
    const code = document.createElement('code');
    code.textContent = part;
    return code;
  }));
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
    b.dataset.state = st.pairing ? 'pairing' : st.verified ? 'verified' : st.refused ? 'unpaired' : 'verifying';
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
    link?.view(null);
    renderTabs();
  }
}

// Forgets a tab kept, ended, for its last screen; another of its workstation is shown in its place.
function dropEnded(key) {
  const s = ended.get(key);
  if (!s) return;
  ended.delete(key);
  sessions = sessions.filter((x) => x.key !== key);
  views.keep(new Set(sessions.map((x) => x.key)));
  const next = sessions.find((x) => x.station === s.station);
  if (views.chosen === null && next) chooseTab(next);
  else renderTabs();
}

function chooseTab(s) {
  // An ended tab kept for its last screen goes once another is chosen.
  if (views.chosen !== s.key && ended.has(views.chosen)) {
    ended.delete(views.chosen);
    sessions = sessions.filter((x) => x.key !== views.chosen);
    views.keep(new Set(sessions.map((x) => x.key)));
  }
  sessionStorage.setItem(CHOSEN_STORE, s.id);
  localStorage.setItem(CHOSEN_STORE, s.id); // for the next open's hello (boot.js)
  lastTab.set(s.station, s.key);
  views.choose(s.key);
  link?.view(s);
  renderTabs();
}

let wantTab = null; // a tab made from here, to show once it is listed

// A tab that comes to want the user beeps and vibrates, unless its daemon's notification_sound is off
// or the tab is on screen. What a workstation's first announce shows was there before the page looked.
const heard = new Map(); // tab key -> the time of the attention last heard
const heardFrom = new Set(); // the workstations whose announces came before
let audio = null;
function alertNewAttention(list, known) {
  let fresh = false;
  for (const s of list) {
    if (!s.attention || s.ended || heard.get(s.key) === s.attention.at) continue;
    heard.set(s.key, s.attention.at);
    if (heardFrom.has(s.station) && s.sound !== false && s.key !== views.chosen) fresh = true;
  }
  const listed = new Set(list.map((s) => s.key));
  for (const key of heard.keys()) if (!listed.has(key)) heard.delete(key);
  for (const s of list) heardFrom.add(s.station);
  for (const st of known) heardFrom.add(st.station);
  if (known.length === 0) heardFrom.add(''); // version 1: one workstation, unnamed
  if (!fresh) return;
  if (navigator.vibrate) navigator.vibrate(200);
  try {
    audio = audio || new AudioContext();
    const tone = audio.createOscillator();
    const gain = audio.createGain();
    tone.frequency.value = 880;
    gain.gain.setValueAtTime(0.2, audio.currentTime);
    gain.gain.exponentialRampToValueAtTime(0.001, audio.currentTime + 0.2);
    tone.connect(gain).connect(audio.destination);
    tone.start();
    tone.stop(audio.currentTime + 0.2);
  } catch {
    // no audio here: the vibration and the banner still tell
  }
}

// Through the link like any typing: it waits for the tab's keys, and a watch-only phone is refused.
function typeAnswer() {
  const s = answer && link && sessions.find((x) => x.id === answer.tab && !x.ended);
  if (!s) return;
  const { bytes } = answer;
  answer = null;
  link.sendInput(s, bytes);
}

function onSessions(list, known) {
  alertNewAttention(list, known);
  // A tab that went from a workstation still announcing stays, ended, with its last screen, until
  // another is chosen; the tabs of a workstation that went away go with it.
  const listed = new Set(list.map((s) => s.key));
  const present = new Set(known.map((st) => st.station));
  for (const s of sessions) {
    if (listed.has(s.key) || s.ended || (known.length > 0 && !present.has(s.station))) continue;
    if (s.key === views.chosen) ended.set(s.key, { ...s, ended: true, exitStatus: null, attention: null });
  }
  for (const key of ended.keys()) if (listed.has(key) || key !== views.chosen) ended.delete(key);
  const all = [...list, ...ended.values()];
  if (list.length > 0) pairedOnly = [];
  // The daemon lists its tabs in no fixed order: oldest first keeps them where the thumb expects.
  sessions = all.sort((a, b) => a.createdAt - b.createdAt || a.name.localeCompare(b.name));
  stations = known;
  typeAnswer();
  views.keep(new Set(all.map((s) => s.key)));
  for (const s of all) if (!s.ended) views.setTabSize(s.key, s.cols, s.rows, s.sizedHere);
  list = all;
  // Version 1 has no stations; version 2 shows the one chosen before, else the first.
  if (stations.length === 0) station = sessions.length > 0 ? sessions[0].station : station;
  else if (!stations.some((st) => st.station === station)) {
    const wanted = sessionStorage.getItem(STATION_STORE);
    station = (stations.find((st) => st.station === wanted) || stations[0]).station;
  }
  const asked = askedTab && sessions.find((s) => s.id === askedTab);
  if (asked) {
    askedTab = '';
    station = asked.station;
    chooseTab(asked);
    return;
  }
  const mine = list.filter((s) => s.station === station);
  const made = wantTab && sessions.find((s) => s.key === wantTab);
  if (made) {
    wantTab = null;
    chooseTab(made);
    return;
  }
  const chosen = sessions.find((s) => s.key === views.chosen);
  if ((!chosen || chosen.station !== station) && mine.length > 0) {
    const wanted = sessionStorage.getItem(CHOSEN_STORE) ?? localStorage.getItem(CHOSEN_STORE);
    chooseTab(mine.find((s) => s.id === wanted) || mine[0]);
    return;
  }
  renderTabs();
}

// Typing held while the link is down: the user sees it is not lost, and not yet sent.
function showPending(bytes) {
  const el = $('pending');
  el.hidden = bytes === 0;
  el.textContent = `Typed, not sent yet: ${bytes} ${bytes === 1 ? 'byte' : 'bytes'}. They go once the link is back.`;
}

// A line above the terminal; with ms, it leaves by itself.
function showMessage(text, ms = 0) {
  clearTimeout(messageTimer);
  setText($('message'), text);
  $('message').hidden = text === '';
  if (ms > 0) messageTimer = setTimeout(() => showMessage(''), ms);
}

function showToast(text) {
  clearTimeout(toastTimer);
  $('toast').textContent = text;
  $('toast').hidden = false;
  toastTimer = setTimeout(() => {
    $('toast').hidden = true;
  }, TOAST_MS);
}

function showState(state, retryIn) {
  if (state === 'sealed') pairedOnly = [];
  // With one there, the state is that this browser is not paired, not that nobody is there.
  const shown = state === 'offline' && link && link.pairedCount === 0 && pairedOnly.length > 0 ? 'unpaired' : state;
  const el = $('state');
  el.dataset.state = shown;
  $('main').dataset.state = shown; // dims the last known tabs while no agent is there
  el.textContent = shown === 'retrying' ? `reconnecting in ${retryIn}s` : STATE_TEXT[shown] || shown;
  el.title = {
    sealed: 'Sealed end to end with the key your workstation announced. The relay could still swap that key: nothing checks it yet.',
    verified: 'Sealed end to end with keys agreed with the workstation this phone paired with: the relay can neither read nor change what passes.',
  }[shown] || '';
  $('notice').hidden = state !== 'replaced';
  if (state === 'refused') {
    // The token was revoked or has expired: only a new sign-in helps, on a fresh page.
    signOut();
    sessionStorage.setItem(NOTICE_STORE, 'The server no longer accepts this phone\'s sign-in. Sign in again.');
    location.reload();
  }
  showHint(sessions.filter((s) => s.station === station).length);
}

// Looks once per connection of the version 1 link for workstations that speak version 2 only.
async function lookForPairedOnly(forLink) {
  const found = await findPairedOnly(relayURL(signIn));
  if (link !== forLink || forLink.pairedCount !== 0 || forLink.state === 'sealed') return;
  pairedOnly = found;
  if (forLink.state === 'offline' || forLink.state === 'waiting') showState(forLink.state);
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
    },
    (back) => {
      $('live').hidden = !back;
    },
    // Copy says what it will take: the selection when there is one, else the screen.
    (some) => {
      $('copy').title = some ? 'Copy the selection' : 'Copy the screen';
      $('copy').classList.toggle('selected', some);
    },
    (key) => {
      const s = sessions.find((x) => x.key === key);
      if (s) link?.requestOlder(s);
    });
  new KeyBar($('keybar'), views);
  relink();
  idleTimer = setInterval(renderTabs, 15000);
  renewPush();
}

function showPushItem() {
  $('notify').textContent = pushWanted() ? 'Turn notifications off' : 'Turn notifications on…';
}

// Notifications turned on before: the subscription, looked at again (the browser may have renewed it),
// goes to every workstation.
async function renewPush() {
  showPushItem();
  if (!pushWanted()) return;
  try {
    setPush(await subscription(base, signIn));
  } catch (err) {
    showMessage(`Notifications may not arrive: ${err.message}.`);
  }
}

function setPush(text) {
  pushText = text;
  link?.setPush(text);
}

// On the user's tap, since the browser asks for permission only then.
async function togglePush() {
  try {
    if (pushWanted()) {
      await disablePush();
      setPush('');
      showMessage('Notifications are off.', PAIRED_NOTICE_MS);
    } else if (link && link.version !== 2) {
      // Only a paired workstation can seal notifications for this phone.
      showMessage('Notifications need this phone paired: run vorn pair on your workstation and open its link here.');
    } else {
      setPush(await enablePush(base, signIn));
      showMessage('Notifications are on: a tab that needs you reaches this phone while the page is closed.',
        PAIRED_NOTICE_MS);
    }
  } catch (err) {
    showMessage(`Notifications are off: ${err.message}.`);
  }
  showPushItem();
}

// (Re)opens the link, in the version relay.js chooses for what this phone holds now.
async function relink() {
  const gen = ++linkGen;
  let pairing = pendingPair;
  pendingPair = null;
  if (link) link.stop();
  link = null;
  clearInterval(lookTimer);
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
  const opened = link;
  link.addEventListener('state', (ev) => {
    // Version 1 hears nothing from workstations that take paired phones only: look for them.
    clearInterval(lookTimer);
    if (opened.pairedCount === 0 && !pairing && ['waiting', 'offline'].includes(ev.detail.state)) {
      if (ev.detail.state === 'waiting') lookForPairedOnly(opened);
      else lookTimer = setInterval(() => lookForPairedOnly(opened), LOOK_AGAIN_MS);
    }
    showState(ev.detail.state, ev.detail.retryIn);
  });
  link.addEventListener('sessions', (ev) => onSessions(ev.detail.sessions, ev.detail.stations));
  link.addEventListener('rekey', (ev) => {
    const st = ev.detail.station;
    if (ev.detail.resumes) { // each tab goes on from what it shows
      views.resendSize();
      return;
    }
    if (st === '') views.resetAll();
    else views.resetWhere((key) => key.startsWith(`${st}/`));
    // New keys may be a new daemon: a tab kept only for its last screen has lost it.
    for (const [key, s] of ended) if (s.station === st) dropEnded(key);
    views.resendSize();
  });
  link.addEventListener('output', (ev) => views.write(ev.detail.key, ev.detail.bytes, ev.detail.drawn));
  link.addEventListener('screen', (ev) => views.draw(ev.detail.key, ev.detail.bytes, ev.detail.skipped, ev.detail.drawn));
  link.addEventListener('redraw', (ev) => views.redraw(ev.detail.key, ev.detail.bytes, ev.detail.drawn));
  link.addEventListener('notice', (ev) => showMessage(ev.detail.text));
  // The tab this phone just made is shown as soon as an announce lists it.
  link.addEventListener('made', (ev) => {
    wantTab = ev.detail.key;
    const s = sessions.find((x) => x.key === wantTab);
    if (s) chooseTab(s);
  });
  link.addEventListener('pending', (ev) => showPending(ev.detail.bytes));
  // Unpaired, the page speaks the format that cannot verify the workstation or resume after a blip.
  $('invite').hidden = link.version !== 1;
  link.addEventListener('pairing', (ev) => onPairing(ev.detail));
  link.view(sessions.find((x) => x.key === views.chosen) || null);
  if (pushText !== null) link.setPush(pushText);
  link.start();
  if (keys.lost.length > 0) {
    showMessage(`This browser has lost this phone's key (its storage was cleared), so ${[...new Set(keys.lost)].join(', ')} `
      + 'no longer knows it: pair again with the link `vorn pair` prints there.');
  }
  if (pairing) pairedOnly = [];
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
    setText(text, `Confirm on ${p.workstation}: \`vorn pair\` shows this phone's name and this fingerprint.`);
    $('pairing-fp').textContent = p.phoneFingerprint;
  }
  if (p.stage === 'done') showMessage(`Paired with ${p.workstation}.`, PAIRED_NOTICE_MS);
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
  const menu = (open) => {
    $('menu').hidden = !open;
    $('menu-button').setAttribute('aria-expanded', String(open));
  };
  $('menu-button').addEventListener('click', () => menu($('menu').hidden));
  document.addEventListener('pointerdown', (ev) => {
    if (!$('menu').hidden && !$('menu').contains(ev.target) && ev.target !== $('menu-button')) menu(false);
  });
  // Signing out costs a new code from the mail: it asks first.
  $('sign-out').addEventListener('click', () => {
    menu(false);
    $('sign-out-dialog').showModal();
  });
  $('sign-out-dialog').addEventListener('close', () => {
    if ($('sign-out-dialog').returnValue !== 'yes') {
      views?.focus();
      return;
    }
    if (link) link.stop();
    clearInterval(idleTimer);
    signOut();
    // Start over from a clean page: no terminal of the last user stays in memory.
    location.reload();
  });
  wireTabMenu(menu);
  $('notify').addEventListener('click', () => {
    menu(false);
    togglePush();
  });
  wireFiles(menu);
  $('copy').addEventListener('click', async () => {
    const text = views ? views.copyText() : '';
    if (text === '') {
      showToast('Nothing to copy');
      return;
    }
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      showToast('This browser did not let the page copy');
      return;
    }
    const lines = text.split('\n').length;
    views.clearSelection();
    showToast(`Copied ${lines} ${lines === 1 ? 'line' : 'lines'}`);
  });
  $('live').addEventListener('click', () => views && views.toBottom());
  // Neither takes the focus: the keyboard stays as it was, open over the terminal or closed.
  for (const id of ['copy', 'live']) $(id).addEventListener('mousedown', (ev) => ev.preventDefault());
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
  // The size is said while it changes: in pixels, and what that leaves of the tab.
  const font = (step) => (ev) => {
    ev.preventDefault();
    if (!views) return;
    views.setFontSize(views.fontSize + step);
    const size = views.size();
    showToast(`${views.fontSize} px${size ? ` · ${size.cols}×${size.rows}` : ''}`);
  };
  $('font-down').addEventListener('pointerdown', font(-1));
  $('font-up').addEventListener('pointerdown', font(1));
  followViewport();
}

// New, rename and close from the menu. Names go to the workstation as typed: it checks them as
// `vorn new` does and says what is wrong; closing asks first, since the tab's programs end with it.
function wireTabMenu(menu) {
  let renaming = null;
  const ask = (label, ok, value, tab) => {
    menu(false);
    renaming = tab;
    $('tab-name-label').textContent = label;
    $('tab-name-ok').textContent = ok;
    $('tab-name').value = value;
    $('tab-name-dialog').showModal();
    $('tab-name').select();
  };
  const chosen = () => sessions.find((s) => s.key === views.chosen && !s.ended);
  // The tab takes this phone's size on purpose; otherwise it keeps the size of whoever typed last.
  $('tab-fit').addEventListener('click', () => {
    menu(false);
    const s = chosen();
    const size = views.size();
    if (s && size) link?.sendResize(s, size.cols, size.rows, true);
    views?.focus();
  });
  $('tab-new').addEventListener('click', () => ask('Name of the new tab (empty: the next free one)', 'Make', '', null));
  $('tab-rename').addEventListener('click', () => {
    const s = chosen();
    if (s) ask(`New name of ${s.name}`, 'Rename', s.name, s);
  });
  $('tab-name-dialog').addEventListener('close', () => {
    const tab = renaming;
    renaming = null;
    if ($('tab-name-dialog').returnValue !== 'yes' || !link) return views?.focus();
    const name = $('tab-name').value;
    if (tab) link.renameTab(tab, name);
    else link.makeTab(station, name);
    return undefined;
  });
  let closing = null;
  $('tab-close').addEventListener('click', () => {
    menu(false);
    closing = chosen();
    if (!closing) return;
    $('tab-close-text').textContent = `Close ${closing.name} on ${closing.workstation}? Its shell and whatever runs in it end.`;
    $('tab-close-dialog').showModal();
  });
  $('tab-close-dialog').addEventListener('close', () => {
    const tab = closing;
    closing = null;
    if ($('tab-close-dialog').returnValue === 'yes' && tab && link) link.closeTab(tab);
    else views?.focus();
  });
}

// A file or photo into the tab shown: picked from the menu, or pasted (an image copied on the phone).
// The bar shows how much the workstation has taken, offers to cancel, then says where the file went or
// why it did not; names and reasons come from the wire and go in as text.
const TRANSFER_SHOWN_MS = 8000;
function wireFiles(menu) {
  let transfer = null;
  let hideTimer = 0;
  const bar = $('transfer');
  const mb = (n) => `${(n / 1048576).toFixed(n < 1048576 ? 2 : 1)} MB`;
  const show = (text, fraction, button, done, error = false) => {
    clearTimeout(hideTimer);
    bar.hidden = false;
    bar.toggleAttribute('data-done', done);
    bar.toggleAttribute('data-error', error);
    $('transfer-text').textContent = text;
    $('transfer-progress').value = fraction;
    $('transfer-button').textContent = button;
  };
  const send = (file) => {
    const s = sessions.find((x) => x.key === views.chosen && !x.ended);
    if (!file || !s || !link || !link.sendFile) return;
    if (transfer && !transfer.finished) {
      showToast('A file is still on its way');
      return;
    }
    const name = file.name || 'file';
    show(`Reading ${name}…`, 0, 'Cancel', false);
    transfer = link.sendFile(s, file,
      (acked, size) => show(`Sending ${name} to ${s.name}: ${mb(acked)} of ${mb(size)}`, size ? acked / size : 1, 'Cancel', false),
      (result) => {
        if (typeof result.saved === 'string') {
          const typed = result.typed === false ? '' : `; its path is typed in ${s.name}`;
          show(`Saved as ${result.saved} on ${s.workstation}${typed}.`, 1, 'OK', true);
        }
        else show(`${name} was not sent: ${typeof result.error === 'string' ? result.error : 'it failed'}.`, 0, 'OK', true, true);
        hideTimer = setTimeout(() => { bar.hidden = true; }, TRANSFER_SHOWN_MS);
      });
  };
  $('tab-file').addEventListener('click', () => {
    menu(false);
    $('file-pick').value = '';
    $('file-pick').click();
  });
  $('file-pick').addEventListener('change', () => send($('file-pick').files[0]));
  $('transfer-button').addEventListener('click', () => {
    if (transfer && !transfer.finished) transfer.cancel();
    else bar.hidden = true;
    views?.focus();
  });
  // A paste that carries a file (a screenshot copied on the phone) sends it; text pastes stay the
  // terminal's. Only where this phone may change the tab.
  document.addEventListener('paste', (ev) => {
    const f = ev.clipboardData && ev.clipboardData.files && ev.clipboardData.files[0];
    if (!f || $('main').hidden || watchingOnly() || $('tab-file').hidden) return;
    ev.preventDefault();
    ev.stopPropagation();
    send(f);
  }, true);
}

// The page takes the size of what is really visible (the visual viewport: the phone's keyboard
// shrinks it), and with the keyboard open over a terminal folds its bars into one thin row.
function followViewport() {
  const vv = window.visualViewport;
  if (!vv) return;
  const tallest = new Map(); // width -> the tallest visible height seen at that width
  const follow = () => {
    const root = document.documentElement.style;
    root.setProperty('--vh', `${vv.height}px`);
    root.setProperty('--vtop', `${vv.offsetTop}px`);
    const width = Math.round(vv.width);
    const most = Math.max(tallest.get(width) || 0, vv.height);
    tallest.set(width, most);
    const typing = document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea');
    $('main').classList.toggle('folded', Boolean(typing) && vv.height < most * KEYBOARD_FRACTION);
  };
  vv.addEventListener('resize', follow);
  vv.addEventListener('scroll', follow);
  document.addEventListener('focusin', follow);
  document.addEventListener('focusout', () => setTimeout(follow, 0));
  follow();
}

// The service worker keeps the page's files and shows pushed notifications; the page works without it.
function registerWorker() {
  if (!('serviceWorker' in navigator)) return;
  navigator.serviceWorker.addEventListener('message', async (ev) => {
    if (!ev.data || ev.data.type !== 'answer') return;
    answer = (await takeAnswer()) || answer;
    typeAnswer();
  });
  navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(() => {});
}

async function main() {
  takeAskedTab();
  window.addEventListener('hashchange', () => {
    takeAskedTab();
    const asked = sessions.find((s) => s.id === askedTab);
    if (asked) {
      askedTab = '';
      station = asked.station;
      chooseTab(asked);
    }
  });
  $('attention-go').addEventListener('click', () => { if (attentionTab) chooseTab(attentionTab); });
  pendingPair = takePairLink();
  registerWorker();
  if (!window.isSecureContext || !crypto.subtle) {
    document.body.textContent = 'This page needs https (or a loopback address) for its sealed link.';
    return;
  }
  base = await serviceBase();
  answer = await takeAnswer();
  wireSignIn();
  wireMain();
  const stored = storedSignIn(base);
  const notice = sessionStorage.getItem(NOTICE_STORE) || '';
  sessionStorage.removeItem(NOTICE_STORE);
  if (stored) startMain(stored);
  else showSignIn(notice || (pendingPair ? 'Sign in to pair this phone with your workstation.' : ''));
}

main();
