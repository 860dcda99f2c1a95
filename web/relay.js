// The phone's link to the daemons through the relay, in the version this phone speaks: the one place
// that chooses it. A phone paired with any daemon (or pairing with one) speaks version 2 only (v2/), so
// a relay cannot talk it down; with none paired, version 1 (v1/).
//
// Every link is a LinkBase (link.js): start(), stop(), takeOver(), sendInput(tab, bytes),
// sendResize(tab, cols, rows) (tab being one of the sessions), confirmPair(name), cancelPair() and
// pairedCount, with these events (CustomEvent detail):
//   state    {state, retryIn}  as in link.js, and the states of the version spoken
//   sessions {sessions, stations}  every tab known, each with its station ('' in version 1) and key
//   rekey    {station}        new keys with that station ('' for every tab): it sends every scrollback again
//   output   {key, bytes}     opened output of the tab whose key it is
//   notice, pairing           as in v2/link.js

import { Link as LinkV1 } from './v1/link.js';
import { Link as LinkV2 } from './v2/link.js';
import { V2_HINT } from './frames.js';

export { load as loadKeys } from './v2/keystore.js';
export { hasEd25519 as canPair, parsePairLink } from './v2/seal.js';
export { findPairedOnly } from './v2/probe.js';

// url is the relay's URL for this user; keys is what loadKeys gave; pairing is {secret, fingerprint}
// from a pairing link, or null.
export function openLink(url, keys, pairing = null) {
  const v2 = keys.daemons.length > 0 || keys.lost.length > 0 || pairing;
  // For boot.js on the next open: which socket to open before anything else.
  try {
    // The path names the user; the token stays where the sign-in keeps it.
    if (keys.daemons.length > 0) localStorage.setItem(V2_HINT, new URL(url).pathname);
    else localStorage.removeItem(V2_HINT);
  } catch {
    // no storage: boot.js waits for the keys
  }
  return v2 ? new LinkV2(url, keys, pairing) : new LinkV1(url);
}

