// The page's seal and frame codec, against an agent's side written apart with node:crypto from the
// wire format: X25519, HKDF-SHA256 with "vorn-e2e-v1" and no salt, AES-256-GCM as nonce|ct|tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';

import { Seal, SEAL_OVERHEAD } from '../../web/seal.js';
import {
  MAX_MESSAGE, MAX_INPUT_CHUNK, KIND_INPUT, KIND_RESIZE, clientHello, decodeFrame, decodeBase64, encodeFrame,
  idField, idKey, parseText, resizePayload, splitInput,
} from '../../web/frames.js';

// The agent: a key pair, and the session key it derives from the phone's public key.
function agent() {
  const { publicKey, privateKey } = nodeCrypto.generateKeyPairSync('x25519');
  const raw = publicKey.export({ format: 'jwk' });
  const pub = Buffer.from(raw.x, 'base64url');
  return {
    pub: new Uint8Array(pub),
    derive(phonePub) {
      const peer = nodeCrypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: Buffer.from(phonePub).toString('base64url') }, format: 'jwk' });
      const shared = nodeCrypto.diffieHellman({ privateKey, publicKey: peer });
      this.key = Buffer.from(nodeCrypto.hkdfSync('sha256', shared, Buffer.alloc(0), 'vorn-e2e-v1', 32));
    },
    seal(plain) {
      const nonce = nodeCrypto.randomBytes(12);
      const c = nodeCrypto.createCipheriv('aes-256-gcm', this.key, nonce);
      return new Uint8Array(Buffer.concat([nonce, c.update(plain), c.final(), c.getAuthTag()]));
    },
    open(sealed) {
      const b = Buffer.from(sealed);
      const d = nodeCrypto.createDecipheriv('aes-256-gcm', this.key, b.subarray(0, 12));
      d.setAuthTag(b.subarray(b.length - 16));
      return Buffer.concat([d.update(b.subarray(12, b.length - 16)), d.final()]);
    },
  };
}

test('the phone and the agent agree on one key and open what the other seals', async () => {
  const a = agent();
  const phone = await Seal.agree(a.pub);
  const hello = JSON.parse(clientHello(phone.phonePublic));
  assert.equal(hello.type, 'client_hello');
  assert.equal(hello.pubkey.length, 44);
  a.derive(decodeBase64(hello.pubkey));

  const out = a.seal(Buffer.from('sealed-42\r\n'));
  assert.deepEqual(Buffer.from(await phone.open(out)).toString(), 'sealed-42\r\n');

  const keys = new TextEncoder().encode('ls\r');
  const sealed = await phone.seal(keys);
  assert.equal(sealed.length, 3 + SEAL_OVERHEAD);
  assert.equal(a.open(sealed).toString(), 'ls\r');
  assert.deepEqual(await phone.open(a.seal(Buffer.alloc(0))), new Uint8Array(0));
  // Fresh nonces: the same keystrokes never seal alike.
  assert.notDeepEqual(await phone.seal(keys), sealed);
});

test('payloads that do not open under the key in force give nothing', async () => {
  const a = agent();
  const phone = await Seal.agree(a.pub);
  a.derive(phone.phonePublic);
  const good = a.seal(Buffer.from('output'));
  const other = await Seal.agree(a.pub); // a later key: the earlier one's frames no longer open
  const tampered = good.slice();
  tampered[15] ^= 1;
  const cases = {
    'another key': [other, good],
    'a changed byte': [phone, tampered],
    'plain output': [phone, new TextEncoder().encode('plain text that is long enough to look sealed')],
    'shorter than nonce and tag': [phone, good.subarray(0, 27)],
    'empty': [phone, new Uint8Array(0)],
  };
  for (const [name, [seal, payload]] of Object.entries(cases)) {
    assert.equal(await seal.open(payload), null, name);
  }
});

test('an agent key of the wrong length or of low order is refused', async () => {
  const cases = { '31 bytes': new Uint8Array(31), '33 bytes': new Uint8Array(33), 'zero point': new Uint8Array(32),
    'order-8 point': Uint8Array.from(Buffer.from('e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800', 'hex')) };
  for (const [name, key] of Object.entries(cases)) {
    await assert.rejects(Seal.agree(key), name);
  }
});

test('frames carry the kind, the 8-byte id field and the payload', () => {
  const f = encodeFrame(KIND_RESIZE, 'k3m9x2ab', resizePayload(100, 30));
  assert.deepEqual([...f], [3, ...Buffer.from('k3m9x2ab'), 0x00, 0x64, 0x00, 0x1e]);
  assert.deepEqual([...idField('abc')], [...Buffer.from('abc'), 0, 0, 0, 0, 0]);
  assert.deepEqual([...idField('0123456789')], [...Buffer.from('01234567')]);
  const d = decodeFrame(encodeFrame(KIND_INPUT, 'k3m9x2ab', new Uint8Array([7])));
  assert.equal(d.kind, KIND_INPUT);
  assert.equal(d.key, idKey(idField('k3m9x2ab')));
  assert.deepEqual([...d.payload], [7]);
  assert.equal(decodeFrame(new Uint8Array(8)), null);
  assert.deepEqual([...resizePayload(70000, -1)], [0xff, 0xff, 0, 0]);
});

test('pastes split so that no sealed frame passes the agent\'s limit, and no character is cut', () => {
  const enc = new TextEncoder();
  const cases = {
    ascii: enc.encode('x'.repeat(100000)),
    euro: enc.encode('€'.repeat(30000)), // 3 bytes each, boundaries fall mid-character
    emoji: enc.encode('a' + '😀'.repeat(20000)),
    'exactly one chunk': enc.encode('y'.repeat(MAX_INPUT_CHUNK)),
  };
  for (const [name, bytes] of Object.entries(cases)) {
    const parts = splitInput(bytes);
    assert.ok(parts.length >= 1, name);
    for (const p of parts) {
      assert.ok(1 + 8 + p.length + SEAL_OVERHEAD <= MAX_MESSAGE, name);
      assert.notEqual(p[0] & 0xc0, 0x80, `${name}: a part starts inside a character`);
    }
    assert.deepEqual(Buffer.concat(parts.map((p) => Buffer.from(p))), Buffer.from(bytes), name);
  }
  assert.equal(splitInput(enc.encode('y'.repeat(MAX_INPUT_CHUNK))).length, 1);
  assert.equal(splitInput(enc.encode('y'.repeat(MAX_INPUT_CHUNK + 1))).length, 2);
  assert.deepEqual(splitInput(new Uint8Array(0)), []);
});

test('announces are read field by field; anything malformed is refused', () => {
  const key = Buffer.alloc(32, 7).toString('base64');
  const msg = parseText(JSON.stringify({ type: 'announce', agentPubkey: key, sessions: [
    { id: 'k3m9x2ab', name: '<b>x</b>', shell: '/bin/sh', cwd: '/tmp', createdAt: 5, lastActivityAt: 9, isAttached: false },
    { id: 7 }, null] }));
  assert.equal(msg.type, 'announce');
  assert.equal(msg.sessions.length, 1);
  assert.equal(msg.sessions[0].name, '<b>x</b>');
  assert.equal(msg.sessions[0].lastActivityAt, 9);
  assert.equal(msg.agentKey.length, 32);
  for (const bad of ['not json', '[]', '{"type":"announce","sessions":[],"agentPubkey":"AAAA"}',
    `{"type":"announce","agentPubkey":"${key}"}`, '{"type":"announce","sessions":[],"agentPubkey":"!!!!"}']) {
    assert.equal(parseText(bad), null, bad);
  }
  assert.deepEqual(parseText('{"type":"agent_offline"}'), { type: 'agent_offline' });
});
