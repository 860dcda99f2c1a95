// The end-to-end seal the daemon's agent speaks: X25519 between the phone's key pair and the key the
// agent announces, HKDF-SHA256 ("vorn-e2e-v1", no salt) to one AES-256-GCM key used both ways, and
// payloads laid out as a 12-byte random nonce, the ciphertext, then the 16-byte tag.

const INFO = new TextEncoder().encode('vorn-e2e-v1');
const NONCE = 12;
const TAG = 16;
export const KEY_BYTES = 32;
export const SEAL_OVERHEAD = NONCE + TAG;

// One session key, agreed with one agent key. The private half of the phone's key pair cannot be
// exported, and the AES key never leaves WebCrypto.
export class Seal {
  constructor(aesKey, phonePublic) {
    this.aesKey_ = aesKey;
    this.phonePublic = phonePublic; // 32 raw bytes, sent in the client_hello
  }

  // A new phone key pair and the key it agrees with agentPublic (32 raw bytes). Rejects for a
  // key of another length or a low-order point, as the agent does.
  static async agree(agentPublic) {
    if (!(agentPublic instanceof Uint8Array) || agentPublic.length !== KEY_BYTES) {
      throw new Error('agent key must be 32 bytes');
    }
    const subtle = crypto.subtle;
    const pair = await subtle.generateKey({ name: 'X25519' }, false, ['deriveBits']);
    const peer = await subtle.importKey('raw', agentPublic, { name: 'X25519' }, false, []);
    const shared = new Uint8Array(await subtle.deriveBits({ name: 'X25519', public: peer }, pair.privateKey, 256));
    if (shared.every((b) => b === 0)) throw new Error('agent key is a low-order point');
    const ikm = await subtle.importKey('raw', shared, 'HKDF', false, ['deriveKey']);
    shared.fill(0);
    // An absent salt is the hash length of zero bytes.
    const aesKey = await subtle.deriveKey(
      { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(32), info: INFO },
      ikm, { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
    const phonePublic = new Uint8Array(await subtle.exportKey('raw', pair.publicKey));
    return new Seal(aesKey, phonePublic);
  }

  async seal(plain) {
    const out = new Uint8Array(NONCE + plain.length + TAG);
    const nonce = crypto.getRandomValues(new Uint8Array(NONCE));
    const body = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, this.aesKey_, plain);
    out.set(nonce, 0);
    out.set(new Uint8Array(body), NONCE);
    return out;
  }

  // The plaintext, or null when the payload does not open under this key (never shown).
  async open(sealed) {
    if (sealed.length < NONCE + TAG) return null;
    try {
      const plain = await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: sealed.subarray(0, NONCE), tagLength: 128 }, this.aesKey_, sealed.subarray(NONCE));
      return new Uint8Array(plain);
    } catch {
      return null;
    }
  }
}
