// The page's seal and frame codec, against an agent's side written apart with node:crypto from the
// wire format: X25519, HKDF-SHA256 with "vorn-e2e-v1" and no salt, AES-256-GCM as nonce|ct|tag.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import nodeCrypto from 'node:crypto';

import { Seal, SEAL_OVERHEAD } from '../../web/v1/seal.js';
import { editBytes } from '../../web/typing.js';
import { keyBytes, withCtrl } from '../../web/keybar.js';
import { clientHello, decodeFrame, decodeBase64, encodeFrame, parseText } from '../../web/v1/wire.js';
import {
  MAX_MESSAGE, MAX_INPUT_CHUNK, KIND_INPUT, KIND_OUTPUT, KIND_RESIZE, idField, idKey, resizePayload, splitInput,
} from '../../web/frames.js';
import {
  BODY_END, BODY_FRAME, BODY_HELLO, BODY_LEFT, BODY_REFUSE, END_KIND, END_OPEN, END_ORDER, buildPair, envelope, finishHandshake, fingerprint,
  hex, nameBytes, openEnvelope, parsePairLink, readAnnounce, readEnd, readLeft, readPaired, readRefuse, startHandshake,
} from '../../web/v2/seal.js';
import { KIND_RECEIPT, KIND_TYPED, PHONE_KINDS } from '../../web/v2/stream.js';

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

test('a change to the keyboard\'s field reaches the tab as one DEL per character erased, then the new text', () => {
  const cases = [
    ['', 'a', 'a'],
    ['teh', 'the', '\x7f\x7fhe'],
    ['hello wrold ', 'hello world ', '\x7f\x7f\x7f\x7f\x7forld '],
    ['é😀', 'é', '\x7f'], // an emoji is one character, two UTF-16 units
    ['a😀', 'a😁', '\x7f😁'], // same high surrogate: the pair is erased whole, never split
    ['abc', '', '\x7f\x7f\x7f'],
    ['ls', 'ls\n', '\r'], // a line break is Enter
    ['same', 'same', ''],
  ];
  for (const [before, after, want] of cases) assert.equal(editBytes(before, after), want, `${before} -> ${after}`);
});

test('the key bar\'s keys with Ctrl and Alt held', () => {
  const cases = [
    [{ cursor: 'A' }, {}, false, '\x1b[A'], [{ cursor: 'A' }, {}, true, '\x1bOA'],
    [{ cursor: 'D' }, { ctrl: true }, false, '\x1b[1;5D'], [{ cursor: 'C' }, { alt: true }, true, '\x1b[1;3C'],
    [{ cursor: 'H' }, { ctrl: true, alt: true }, false, '\x1b[1;7H'], [{ tilde: 5 }, {}, false, '\x1b[5~'],
    [{ tilde: 24 }, { alt: true }, false, '\x1b[24;3~'], [{ ss3: 'P' }, {}, false, '\x1bOP'], [{ ss3: 'S' }, { ctrl: true }, false, '\x1b[1;5S'],
    [{ send: 'c' }, { ctrl: true }, false, '\x03'], [{ send: 'x' }, { alt: true }, false, '\x1bx'],
    [{ send: '[' }, { ctrl: true, alt: true }, false, '\x1b\x1b'], [{ send: '~' }, {}, false, '~'],
  ];
  for (const [key, mods, app, want] of cases) assert.equal(keyBytes(key, mods, app), want, JSON.stringify([key, mods, app]));
  assert.deepEqual(['@', 'a', 'Z', '?', ' ', '2', 'é', 'ab'].map(withCtrl), ['\x00', '\x01', '\x1a', '\x7f', '\x00', '\x00', 'é', 'ab']);
});

test('announces are read field by field; anything malformed is refused', () => {
  const key = Buffer.alloc(32, 7).toString('base64');
  const msg = parseText(JSON.stringify({ type: 'announce', agentPubkey: key, sessions: [
    { id: 'k3m9x2ab', name: '<b>x</b>', shell: '/bin/sh', cwd: '/tmp', createdAt: 5, lastActivityAt: 9, isAttached: false },
    { id: 7 }, null, { id: 'ended001', ended: true, exitStatus: 130, attention: { kind: 'exit', text: 'shell exited', at: 3 } },
    { id: 'odd00001', ended: 'yes', exitStatus: '1', attention: { text: 'no kind' } }] }));
  assert.equal(msg.type, 'announce');
  assert.equal(msg.sessions.length, 3);
  assert.deepEqual(msg.sessions.slice(1).map((s) => [s.ended, s.exitStatus, s.attention]),
    [[true, 130, { kind: 'exit', text: 'shell exited', at: 3 }], [false, null, null]]);
  assert.deepEqual([msg.sessions[0].ended, msg.sessions[0].attention], [false, null]);
  assert.equal(msg.sessions[0].name, '<b>x</b>');
  assert.equal(msg.sessions[0].lastActivityAt, 9);
  assert.equal(msg.agentKey.length, 32);
  assert.equal(msg.sound, true); // quiet only when the daemon says so, with false itself
  for (const [sound, heard] of [[false, false], [0, true], ['false', true]]) {
    assert.equal(parseText(JSON.stringify({ type: 'announce', agentPubkey: key, sessions: [], sound })).sound, heard);
  }
  for (const bad of ['not json', '[]', '{"type":"announce","sessions":[],"agentPubkey":"AAAA"}',
    `{"type":"announce","agentPubkey":"${key}"}`, '{"type":"announce","sessions":[],"agentPubkey":"!!!!"}']) {
    assert.equal(parseText(bad), null, bad);
  }
  assert.deepEqual(parseText('{"type":"agent_offline"}'), { type: 'agent_offline' });
});

// Version 2 against vectors made apart with Python's cryptography from the written format (fixed
// seeds; Ed25519 signatures are deterministic, so every byte is fixed).
const V = Object.fromEntries(Object.entries({
  phoneSeed: '45569da57f4b7bf472d7a864ef4781451cae6383fee9fb0ae40c59aa1ce475b7',
  daemonSeed: 'f77b12a53ece5f6b7050800bbdbf8cc5ebe87f1b1387cf739f243e43e2ce886b',
  phoneEphSeed: '6d264925ad9f66f87b2ec6c562c3abeea2f3547fa35022402e6f03cb40a9415f',
  random: 'a441b15fe9a3cf56661190a0b93b9dec',
  phonePublic: '2c90669657c7d467a036b80443d3a48475e0d6334024bd68acb900a518baef6c',
  daemonPublic: '07a51d4c16848805166ffd611d399f29ebdac1acb4f76a50abe34a9e1d2b3280',
  phoneEphPublic: 'cbab59971ee20870748fb29e95c4bd02a9d9ae235a8a531988ef155b8bdce004',
  hello: '11022c90669657c7d467a036b80443d3a48475e0d6334024bd68acb900a518baef6c07a51d4c16848805166ffd611d399f29ebdac1acb4f76a50abe34a9e1d2b3280cbab59971ee20870748fb29e95c4bd02a9d9ae235a8a531988ef155b8bdce004a441b15fe9a3cf56661190a0b93b9decf5597dee5ac322e9842f7c7f17d7b5f4549caf10d8dfe2cbf0d6580bce5eb92bc04d372a9772f517cbfe1f0a7311862cb48a5c0f235393db7bc8350bc02fd507',
  accept: '12922d2d866f3aa76820f46e7a9af0b33937e77f28f109d7c77e10ee98a1dd2b725fd0d1265d9c07acdd2b79664f97475653afacce57804d74a4699bd2b57b56708b7a07673e9fe91904082107411403c2a038a8fa375920916c31e2c73483960c',
  out0: '14016b336d3978326162000000000000000001c955d8849d58f63c79075a6c43ae82f99315287e688d',
  out1: '14016b336d3978326162000000000000000141f23430d03cd9cd62ddc1ac5a0a030d',
  in0: '14026b336d39783261620000000000000000cc5d1b231dd36ac3ee19c4b99da996450551a8',
  in1: '14036b336d397832616200000000000000018219dc760879b40538639f61cf303cf5bd15ba27',
  refuse: '13036df763487d389d355beebeaa6decbc1a455602e320aeb7b2978d2b93fd3979d7e2192202891dd35049a93ad07ec3297c6720a0a0e699393d14ea1eece77a550d',
  announce: '100207a51d4c16848805166ffd611d399f29ebdac1acb4f76a50abe34a9e1d2b32800000019b21e1ba7b000000927b22776f726b73746174696f6e223a20226465736b222c202273657373696f6e73223a205b7b226964223a20226b336d3978326162222c20226e616d65223a20226275696c64222c20227368656c6c223a20222f62696e2f7368222c2022637764223a20222f746d70222c2022637265617465644174223a20352c20226c61737441637469766974794174223a20397d5d7d76cec8e62c374be7d60b57b0c30d7390b44d4554110ca9a328a55a6deb83447e0e39b424803cc3681ba108950bbef8df983cf200c58464d713bd572306bf550d',
  secret: '2bb80d537b1da3e38bd30361aa855686bde0eacd7162fef6a25fe97bf527a25b',
  pair: '162c90669657c7d467a036b80443d3a48475e0d6334024bd68acb900a518baef6c07a51d4c16848805166ffd611d399f29ebdac1acb4f76a50abe34a9e1d2b328005706978656cb11f49d9fa26d358a7ef828bcea9f6ef13df393f92a13716f306b23d28f60ed2834141e4a9c84982df625d5b1a6d60665bd1123808098b4c79a4355552dc6bd7f304cc7147113d176167ad34369038ae7081667c56c27cee5f367fff1be46c02',
  paired: '17be65d4ef112f1a8cf41ed04aeac9dd8131ccb5536318e6861cad7f76aef590adb34640af6a4619b77b5150da75b372fc29ae741a820cefbde68ac9af13e80704',
  daemonFingerprint: '0ea7b49aab73a191a749bb821a998e012b3d7068a59efa5cf3e823d2994eacb1',
  secretURL: 'K7gNU3sdo-OL0wNhqoVWhr3g6s1xYv72ol_pe_Unols',
}).map(([k, v]) => [k, /^[0-9a-f]+$/.test(v) && k !== 'daemonFingerprint' ? Uint8Array.from(Buffer.from(v, 'hex')) : v]));

const PKCS8 = { Ed25519: '302e020100300506032b657004220420', X25519: '302e020100300506032b656e04220420' };
async function keyPair(name, seed, publicRaw, usages) {
  const s = crypto.subtle;
  const privateKey = await s.importKey('pkcs8', Buffer.concat([Buffer.from(PKCS8[name], 'hex'), seed]), { name }, false, usages);
  const publicKey = await s.importKey('raw', publicRaw, { name }, true, name === 'Ed25519' ? ['verify'] : []);
  return { privateKey, publicKey, publicRaw };
}
const phoneIdentity = () => keyPair('Ed25519', V.phoneSeed, V.phonePublic, ['sign']);
const vectorHandshake = async () => startHandshake(await phoneIdentity(), V.daemonPublic,
  await keyPair('X25519', V.phoneEphSeed, V.phoneEphPublic, ['deriveBits']), V.random);
const flip = (bytes, at) => {
  const b = bytes.slice();
  b[at < 0 ? b.length + at : at] ^= 1;
  return b;
};

test('the hello, the keys from the accept and the frames both ways match the vectors', async () => {
  const hs = await vectorHandshake();
  assert.equal(hex(hs.hello), hex(V.hello));
  const assoc = await finishHandshake(hs, V.accept);
  assert.ok(assoc);
  assert.deepEqual(await assoc.open(V.out0, PHONE_KINDS),
    { kind: KIND_OUTPUT, key: idKey(idField('k3m9x2ab')), plain: new TextEncoder().encode('hello\r\n') });
  assert.equal((await assoc.open(V.out1, PHONE_KINDS)).plain.length, 0);
  assert.equal(hex(await assoc.seal(KIND_INPUT, idField('k3m9x2ab'), new TextEncoder().encode('ls\r'))), hex(V.in0));
  assert.equal(hex(await assoc.seal(KIND_RESIZE, idField('k3m9x2ab'), resizePayload(100, 30))), hex(V.in1));
  assert.equal(V.in0.length, 18 + 3 + 16);
});

test('an accept that is not the daemon\'s answer to this hello gives no keys', async () => {
  const hs = await vectorHandshake();
  const other = await startHandshake(await phoneIdentity(), V.daemonPublic); // another ephemeral key
  const cases = {
    'a changed key': [hs, flip(V.accept, 5)],
    'a changed signature': [hs, flip(V.accept, -1)],
    'another hello': [other, V.accept],
    'short': [hs, V.accept.subarray(0, 96)],
    'another type': [hs, Uint8Array.from([BODY_REFUSE, ...V.accept.subarray(1)])],
  };
  for (const [name, [h, accept]] of Object.entries(cases)) assert.equal(await finishHandshake(h, accept), null, name);
});

test('a frame out of order, changed or of the wrong kind ends the association for good', async () => {
  const cases = {
    'replayed': [V.out0, V.out0],
    'skipped one': [V.out1],
    'a changed counter': [flip(V.out0, 17)],
    'a changed kind': [flip(V.out0, 1)],
    'moved to another session': [flip(V.out0, 2)],
    'a changed ciphertext': [flip(V.out0, 20)],
    'a changed tag': [flip(V.out0, -1)],
    'its own input sent back': [V.in0],
  };
  const want = { 'replayed': END_ORDER, 'skipped one': END_ORDER, 'a changed counter': END_ORDER, 'its own input sent back': END_OPEN };
  for (const [name, frames] of Object.entries(cases)) {
    const assoc = await finishHandshake(await vectorHandshake(), V.accept);
    let got;
    for (const f of frames) got = await assoc.open(f, PHONE_KINDS);
    assert.deepEqual(got, { end: want[name] || END_OPEN }, name);
    assert.deepEqual(await assoc.open(V.out1, PHONE_KINDS), { end: want[name] || END_OPEN }, `${name}: stays ended`);
    await assert.rejects(assoc.seal(KIND_INPUT, idField('x'), new Uint8Array(1)), name);
  }
  // A frame of a kind only this end sends (an agent's output, at an agent) opens, and still ends it.
  const assoc = await finishHandshake(await vectorHandshake(), V.accept);
  assert.deepEqual(await assoc.open(V.out0, [KIND_OUTPUT]), { end: END_KIND });
  assert.equal(await (await finishHandshake(await vectorHandshake(), V.accept)).open(V.out0.subarray(0, 33), PHONE_KINDS), null);
});

test('an announce is believed only whole and signed by the identity it carries', async () => {
  const a = await readAnnounce(V.announce);
  assert.equal(hex(a.identity), hex(V.daemonPublic));
  assert.equal(a.timeMs, 1765800000123n);
  assert.equal(JSON.parse(a.json).workstation, 'desk');
  assert.equal(await fingerprint(a.identity), V.daemonFingerprint);
  const cases = {
    'a changed time': flip(V.announce, 35),
    'a changed text': flip(V.announce, 60),
    'a changed signature': flip(V.announce, -1),
    'another identity': flip(V.announce, 2),
    'version 1': flip(V.announce, 1),
    'a byte more': Uint8Array.from([...V.announce, 0]),
    'cut short': V.announce.subarray(0, 100),
  };
  for (const [name, body] of Object.entries(cases)) assert.equal(await readAnnounce(body), null, name);
});

test('a refusal counts only when the daemon signed it for this hello', async () => {
  const hs = await vectorHandshake();
  assert.equal(await readRefuse(hs, V.refuse), 3);
  assert.equal(await readRefuse(hs, Uint8Array.from([BODY_REFUSE, 4, ...V.refuse.subarray(2)])), null);
  assert.equal(await readRefuse(await startHandshake(await phoneIdentity(), V.daemonPublic), V.refuse), null);
});

test('pairing: the link, the proven and signed pair, and the daemon\'s answer', async () => {
  const link = parsePairLink(`#pair=${V.secretURL}.${V.daemonFingerprint.toUpperCase()}`);
  assert.equal(hex(link.secret), hex(V.secret));
  assert.equal(link.fingerprint, V.daemonFingerprint);
  for (const bad of ['', '#pair=', `#pair=${V.secretURL}`, `#pair=${V.secretURL}.${V.daemonFingerprint.slice(1)}`,
    `#pair=${V.secretURL.slice(0, 20)}.${V.daemonFingerprint}`, `#pair=${V.secretURL}=.${V.daemonFingerprint}`,
    `#pair=a+b/${V.secretURL}.${V.daemonFingerprint}`]) {
    assert.equal(parsePairLink(bad), null, bad);
  }
  const pair = await buildPair(await phoneIdentity(), V.daemonPublic, 'pixel', V.secret);
  assert.equal(hex(pair), hex(V.pair));
  assert.equal(await readPaired(V.daemonPublic, pair, V.paired), true);
  assert.equal(await readPaired(V.daemonPublic, flip(pair, 40), V.paired), false);
  assert.equal(await readPaired(V.daemonPublic, pair, flip(V.paired, 9)), false);
  assert.equal(await readPaired(V.phonePublic, pair, V.paired), false);
  // A long name is cut to 255 bytes, never inside a character.
  assert.equal(nameBytes('€'.repeat(100)).length, 255);
  assert.equal(nameBytes('a' + '€'.repeat(100)).length, 253);
});

test('envelopes, departures and ends', () => {
  const e = envelope(0x0102030405060708n, new Uint8Array([BODY_END, 2]));
  assert.deepEqual([...e], [1, 2, 3, 4, 5, 6, 7, 8, BODY_END, 2]);
  const o = openEnvelope(e);
  assert.equal(o.peer, 0x0102030405060708n);
  assert.equal(readEnd(o.body), 2);
  assert.equal(openEnvelope(new Uint8Array(8)), null);
  assert.equal(readLeft(Uint8Array.from([BODY_LEFT, 0, 0, 0, 0, 0, 0, 0, 9])), 9n);
  assert.equal(readLeft(Uint8Array.from([BODY_LEFT, 0, 0, 0, 0, 0, 0, 9])), null);
  assert.equal(readEnd(Uint8Array.from([BODY_END])), null);
});

// The version 2 link against agents written here with node:crypto from the format, over a socket
// that records what the page sends: which announces it believes, where its hellos and input go, and
// what it does with a gap, a departure and a refusal.
class FakeSocket {
  static OPEN = 1;
  static last = null;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.last = this;
    setTimeout(() => {
      this.readyState = 1;
      this.onopen();
    }, 0);
  }
  send(data) {
    this.sent.push(Uint8Array.from(data));
  }
  close() {
    this.readyState = 3;
  }
  deliver(peer, body) {
    const msg = envelope(BigInt(peer), body);
    this.onmessage({ data: msg.buffer.slice(msg.byteOffset, msg.byteOffset + msg.length) });
  }
}

const nodeRaw = (key) => Buffer.from(key.export({ format: 'jwk' }).x, 'base64url');

// A daemon: its identity, its signed announces, its answers to hellos, and its side of the frames.
function fakeDaemon(workstation) {
  const { privateKey, publicKey } = nodeCrypto.generateKeyPairSync('ed25519');
  const pub = nodeRaw(publicKey);
  const sign = (label, bytes) => nodeCrypto.sign(null, Buffer.concat([Buffer.from(label), bytes]), privateKey);
  const u64 = (n) => {
    const b = Buffer.alloc(8);
    b.writeBigUInt64BE(BigInt(n));
    return b;
  };
  return {
    pub: new Uint8Array(pub),
    fingerprint: nodeCrypto.createHash('sha256').update(pub).digest('hex'),
    announce(timeMs, ids, revision = 2) {
      const info = { workstation, sessions: ids.map((id, i) => ({ id, name: id, createdAt: i })) };
      if (revision !== null) info.revision = revision;
      const json = Buffer.from(JSON.stringify(info));
      const len = Buffer.alloc(4);
      len.writeUInt32BE(json.length);
      const body = Buffer.concat([Buffer.from([0x10, 2]), pub, u64(timeMs), len, json]);
      return new Uint8Array(Buffer.concat([body, sign('vorn-relay-v2 announce', body)]));
    },
    // ACCEPT for hello, and the association's keys on this side; signer signs in place of the daemon.
    accept(hello, signer = this) {
      const eph = nodeCrypto.generateKeyPairSync('x25519');
      const ephPub = nodeRaw(eph.publicKey);
      const th = nodeCrypto.createHash('sha256').update(Buffer.concat([Buffer.from('vorn-relay-v2'), hello, ephPub])).digest();
      const x = Buffer.from(hello.subarray(66, 98)).toString('base64url');
      const phoneEph = nodeCrypto.createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x }, format: 'jwk' });
      const shared = nodeCrypto.diffieHellman({ privateKey: eph.privateKey, publicKey: phoneEph });
      const okm = Buffer.from(nodeCrypto.hkdfSync('sha256', shared, th, 'vorn-relay-v2 keys', 64));
      this.keys = { fromPhone: okm.subarray(0, 32), toPhone: okm.subarray(32), sent: 0 };
      return new Uint8Array(Buffer.concat([Buffer.from([0x12]), ephPub, signer.signRaw('vorn-relay-v2 accept', th)]));
    },
    refuse(hello, code, signer = this) {
      const h = nodeCrypto.createHash('sha256').update(hello).digest();
      const sig = signer.signRaw('vorn-relay-v2 refuse', Buffer.concat([h, Buffer.from([code])]));
      return new Uint8Array(Buffer.concat([Buffer.from([0x13, code]), sig]));
    },
    signRaw: sign,
    // An output frame under the counter given (the next one unless said).
    frame(id, plain, counter = this.keys.sent++, kind = 1) {
      const header = Buffer.concat([Buffer.from([0x14, kind]), Buffer.from(idField(id)), u64(counter)]);
      const c = nodeCrypto.createCipheriv('aes-256-gcm', this.keys.toPhone, Buffer.concat([Buffer.alloc(4), u64(counter)]));
      c.setAAD(header);
      return new Uint8Array(Buffer.concat([header, c.update(plain), c.final(), c.getAuthTag()]));
    },
    open(body, raw = false) {
      const b = Buffer.from(body);
      const nonce = Buffer.concat([Buffer.alloc(4), b.subarray(10, 18)]);
      const d = nodeCrypto.createDecipheriv('aes-256-gcm', this.keys.fromPhone, nonce);
      d.setAAD(b.subarray(0, 18));
      d.setAuthTag(b.subarray(b.length - 16));
      const bytes = Buffer.concat([d.update(b.subarray(18, b.length - 16)), d.final()]);
      if (raw) return bytes;
      const id = b.subarray(2, 10).toString().replace(/\0+$/, '');
      // Typing: its stream and sequence, then what was typed.
      if (b[1] === KIND_TYPED) {
        return { kind: b[1], id, counter: b.readBigUInt64BE(10), stream: bytes.subarray(0, 8).toString('hex'),
          seq: bytes.readBigUInt64BE(8), plain: bytes.subarray(16).toString() };
      }
      return { kind: b[1], id, counter: b.readBigUInt64BE(10), plain: bytes.toString() };
    },
  };
}

const u64be = (n) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
};
const outputPlain = (offset, text) => Buffer.concat([u64be(offset), Buffer.from(text)]);
const screenPlain = (flags, start, end, text) => Buffer.concat([Buffer.from([flags]), u64be(start), u64be(end), Buffer.from(text)]);
const historyPlain = (start, end, text) => Buffer.concat([u64be(start), u64be(end), Buffer.from(text)]);

async function pagedLink(daemons) {
  globalThis.WebSocket = FakeSocket;
  const { Link } = await import('../../web/v2/link.js');
  const pair = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  const identity = { ...pair, publicRaw: new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey)) };
  const link = new Link('ws://relay.test/relay/u?role=phone&v=2',
    { identity, daemons: daemons.map((d) => ({ fingerprint: d.fingerprint, identity: d.pub })), lost: [] });
  const events = [];
  for (const type of ['state', 'sessions', 'rekey', 'output', 'notice', 'screen', 'redraw']) {
    link.addEventListener(type, (ev) => events.push({ type, ...ev.detail }));
  }
  link.start();
  await waitUntil('the socket open', () => FakeSocket.last && FakeSocket.last.readyState === 1);
  const ws = FakeSocket.last;
  // What the page sent from index on: {peer, body}.
  const sent = (from = 0) => ws.sent.slice(from).map((m) => ({ peer: openEnvelope(m).peer, body: openEnvelope(m).body }));
  return { link, ws, events, sent, identity };
}

async function waitUntil(what, fn, ms = 5000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await fn();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const lastSessions = (events) => events.filter((e) => e.type === 'sessions').at(-1);

test('the version 2 link believes only newer announces its paired daemons signed, and types into the agent that '
  + 'listed the tab', async (t) => {
  const a = fakeDaemon('desk');
  const b = fakeDaemon('laptop');
  const stranger = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a, b]);
  t.after(() => link.stop());

  ws.deliver(9, stranger.announce(5000, ['evil']));
  const forged = a.announce(5000, ['relabel']);
  forged[forged.length - 70] ^= 1; // inside the tab list
  ws.deliver(5, forged);
  ws.deliver(5, a.announce(1000, ['aaaa']));
  const helloA = await waitUntil('a hello to the desk', () => sent().find((m) => m.peer === 5n && m.body[0] === BODY_HELLO));
  assert.equal(hex(helloA.body.subarray(34, 66)), hex(a.pub));
  assert.deepEqual(lastSessions(events).sessions.map((s) => s.name), ['aaaa']);
  assert.equal(lastSessions(events).sessions[0].key, `${a.fingerprint}/${idKey(idField('aaaa'))}`);
  assert.ok(!sent().some((m) => m.peer === 9n), 'a hello to a daemon not paired');

  // An accept signed by another key gives no keys; the daemon's does.
  ws.deliver(5, a.accept(helloA.body, stranger));
  ws.deliver(5, a.accept(helloA.body));
  await waitUntil('the desk verified', () => events.some((e) => e.type === 'rekey' && e.station === a.fingerprint));
  assert.equal(link.state, 'verified');
  // An older announce is a replay: its tabs are not shown.
  ws.deliver(5, a.announce(900, ['old']));
  ws.deliver(6, b.announce(1, ['bbbb']));
  const helloB = await waitUntil('a hello to the laptop', () => sent().find((m) => m.peer === 6n && m.body[0] === BODY_HELLO));
  ws.deliver(6, b.accept(helloB.body));
  await waitUntil('the laptop verified', () => events.some((e) => e.type === 'rekey' && e.station === b.fingerprint));
  assert.deepEqual(lastSessions(events).sessions.map((s) => s.name).sort(), ['aaaa', 'bbbb']);

  // Input goes to the agent whose announce listed the tab, each under its own counters.
  const tabs = lastSessions(events).sessions;
  const before = ws.sent.length;
  link.sendInput(tabs.find((s) => s.name === 'aaaa'), new TextEncoder().encode('ls\r'));
  link.sendInput(tabs.find((s) => s.name === 'bbbb'), new TextEncoder().encode('pwd\r'));
  link.sendInput(tabs.find((s) => s.name === 'aaaa'), new TextEncoder().encode('id\r'));
  const frames = await waitUntil('three frames', () => sent(before).length === 3 && sent(before));
  assert.deepEqual(frames.map((f) => f.peer), [5n, 6n, 5n]);
  const typed = frames.map((f, i) => (i === 1 ? b : a).open(f.body));
  assert.deepEqual(typed.map(({ stream: _, ...f }) => f), [
    { kind: KIND_TYPED, id: 'aaaa', counter: 0n, seq: 1n, plain: 'ls\r' },
    { kind: KIND_TYPED, id: 'bbbb', counter: 0n, seq: 1n, plain: 'pwd\r' },
    { kind: KIND_TYPED, id: 'aaaa', counter: 1n, seq: 2n, plain: 'id\r' }]);
  assert.equal(new Set(typed.map((f) => f.stream)).size, 1, 'one stream for the page');

  // Output opens in order; the laptop leaving takes only its tabs.
  link.view(tabs.find((s) => s.name === 'aaaa'));
  ws.deliver(5, a.frame('aaaa', screenPlain(0, 0n, 0n, ''), undefined, 7));
  ws.deliver(5, a.frame('aaaa', outputPlain(0n, 'hi')));
  await waitUntil('the output', () => events.some((e) => e.type === 'output' && new TextDecoder().decode(e.bytes) === 'hi'
    && e.key === `${a.fingerprint}/${idKey(idField('aaaa'))}`));
  ws.deliver(0, Uint8Array.from([BODY_LEFT, 0, 0, 0, 0, 0, 0, 0, 6]));
  await waitUntil('the laptop gone', () => lastSessions(events).sessions.map((s) => s.name).join() === 'aaaa');
  assert.equal(link.state, 'verified');
});

test('a gap ends the association: the page says END and shakes hands again; only a signed refusal is told', async (t) => {
  const a = fakeDaemon('desk');
  const stranger = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a]);
  t.after(() => link.stop());
  ws.deliver(5, a.announce(1000, ['aaaa']));
  const hello = await waitUntil('a hello', () => sent().find((m) => m.body[0] === BODY_HELLO));
  ws.deliver(5, a.accept(hello.body));
  await waitUntil('verified', () => link.state === 'verified');

  const skipped = a.frame('aaaa', Buffer.from('two'), 1);
  ws.deliver(5, skipped);
  const end = await waitUntil('an END', () => sent().find((m) => m.body[0] === BODY_END));
  assert.deepEqual([...end.body], [BODY_END, END_ORDER]);
  assert.equal(end.peer, 5n);
  assert.ok(!events.some((e) => e.type === 'output'), 'a frame after a gap was shown');
  const again = await waitUntil('a new hello', () => sent().filter((m) => m.body[0] === BODY_HELLO)[1]);
  assert.notEqual(hex(again.body), hex(hello.body));
  // Until then nothing is sealed under the ended keys.
  const count = ws.sent.length;
  link.sendInput(lastSessions(events).sessions[0], new Uint8Array([0x61]));
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(ws.sent.length, count);

  ws.deliver(5, a.refuse(again.body, 3, stranger));
  ws.deliver(5, a.refuse(hello.body, 3)); // signed, but for another hello
  await new Promise((r) => setTimeout(r, 50));
  assert.ok(!events.some((e) => e.type === 'notice'));
  ws.deliver(5, a.refuse(again.body, 3));
  const notice = await waitUntil('the refusal told', () => events.find((e) => e.type === 'notice'));
  assert.equal(notice.text, 'this phone is no longer paired with desk: pair again');
  await waitUntil('not paired', () => link.state === 'unpaired');
});

test('the hello names the tab in view that nothing is drawn of, to an agent that takes it, and no VIEW follows; '
  + 'a tab drawn before is resumed by VIEW', async (t) => {
  const a = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a]);
  t.after(() => link.stop());
  const hellos = () => sent().filter((m) => m.body[0] === BODY_HELLO).map((m) => m.body);
  const viewFrames = () => sent().filter((m) => m.body[0] === BODY_FRAME && m.body[1] === 4);
  const rekey = async (n) => {
    ws.deliver(5, Uint8Array.from([BODY_END, END_ORDER]));
    const h = await waitUntil('a new hello', () => hellos()[n]);
    ws.deliver(5, a.accept(h));
    await waitUntil('verified', () => link.state === 'verified');
    return h;
  };
  ws.deliver(5, a.announce(1000, ['aaaa', 'bbbb'], 2));
  ws.deliver(5, a.accept(await waitUntil('a hello', () => hellos()[0])));
  await waitUntil('verified', () => link.state === 'verified');
  link.view(lastSessions(events).sessions.find((s) => s.name === 'aaaa'));
  await waitUntil('a VIEW', () => viewFrames().length === 1);
  // An agent of the revision before: the hello names no tab, whatever is in view.
  assert.equal((await rekey(1)).length, 178);
  await waitUntil('a VIEW under the new keys', () => viewFrames().length === 2);

  ws.deliver(5, a.announce(2000, ['aaaa', 'bbbb'], 3));
  const named = await rekey(2);
  assert.equal(named.length, 186);
  assert.equal(Buffer.from(named.subarray(114, 122)).toString(), 'aaaa\0\0\0\0');
  ws.deliver(5, a.frame('aaaa', screenPlain(0, 100n, 105n, 'hello'), undefined, 7));
  await waitUntil('the screen', () => events.some((e) => e.type === 'screen'));
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(viewFrames().length, 2, 'no VIEW after the accept of a hello that named the tab');

  // Drawn now: new keys resume it from where it stands.
  assert.equal((await rekey(3)).length, 178);
  const resumed = await waitUntil('a VIEW', () => viewFrames()[2]);
  assert.equal(a.open(resumed.body, true).readBigUInt64BE(0), 105n);
});

test('the tab in view streams from where the page stands: after new keys it resumes, nothing is drawn twice, '
  + 'and history goes in front', async (t) => {
  const a = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a]);
  t.after(() => link.stop());
  ws.deliver(5, a.announce(1000, ['aaaa', 'bbbb']));
  const hello = await waitUntil('a hello', () => sent().find((m) => m.body[0] === BODY_HELLO));
  ws.deliver(5, a.accept(hello.body));
  await waitUntil('verified', () => link.state === 'verified');
  const tab = lastSessions(events).sessions.find((s) => s.name === 'aaaa');
  const viewFrames = () => sent().filter((m) => m.body[0] === BODY_FRAME && m.body[1] === 4);
  const openView = (m) => ({ ...a.open(m.body), from: a.open(m.body, true).readBigUInt64BE(0) });
  const fromOf = (v) => v.from;
  link.view(tab);
  const first = await waitUntil('a VIEW', () => viewFrames()[0] && openView(viewFrames()[0]));
  assert.equal(first.id, 'aaaa');
  assert.equal(fromOf(first), 0xffffffffffffffffn, 'nothing drawn yet');

  const drawnOf = (type) => events.filter((e) => e.type === type).map((e) => new TextDecoder().decode(e.bytes));
  ws.deliver(5, a.frame('aaaa', screenPlain(0, 100n, 105n, 'hello'), undefined, 7));
  ws.deliver(5, a.frame('aaaa', outputPlain(105n, ' world')));
  ws.deliver(5, a.frame('aaaa', outputPlain(108n, 'rld!'))); // overlaps: only '!' is new
  await waitUntil('the output', () => drawnOf('output').join('') === ' world!');
  assert.deepEqual(drawnOf('screen'), ['hello']);
  assert.equal(events.find((e) => e.type === 'screen').skipped, false);

  // New keys (the agent ended the association): the VIEW asks for what follows the 112 bytes drawn.
  ws.deliver(5, Uint8Array.from([BODY_END, END_ORDER]));
  const again = await waitUntil('a new hello', () => sent().filter((m) => m.body[0] === BODY_HELLO)[1]);
  ws.deliver(5, a.accept(again.body));
  const resumed = await waitUntil('a VIEW under the new keys', () => viewFrames().length === 2 && openView(viewFrames()[1]));
  assert.equal(resumed.counter, 0n);
  assert.equal(fromOf(resumed), 112n);
  assert.ok(!events.some((e) => e.type === 'rekey' && !e.resumes), 'the view was not started over');

  // A skip ahead says so; history before the start is put in front of all that is held.
  ws.deliver(5, a.frame('aaaa', screenPlain(1, 500n, 503n, 'new'), undefined, 7));
  await waitUntil('the skipped screen', () => events.filter((e) => e.type === 'screen').length === 2);
  assert.equal(events.filter((e) => e.type === 'screen')[1].skipped, true);
  ws.deliver(5, a.frame('aaaa', outputPlain(503n, '+')));
  link.requestOlder(tab);
  const older = await waitUntil('an OLDER', () => sent().find((m) => m.body[0] === BODY_FRAME && m.body[1] === 6));
  assert.equal(a.open(older.body, true).readBigUInt64BE(0), 500n);
  ws.deliver(5, a.frame('aaaa', historyPlain(490n, 500n, 'older-', ), undefined, 8));
  await waitUntil('the redraw', () => drawnOf('redraw')[0] === 'older-new+');
});

test('typing while the link is down is held, shown, and sealed once under the next association', async (t) => {
  const a = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a]);
  t.after(() => link.stop());
  const pending = [];
  link.addEventListener('pending', (ev) => pending.push(ev.detail.bytes));
  ws.deliver(5, a.announce(1000, ['aaaa']));
  const hello = await waitUntil('a hello', () => sent().find((m) => m.body[0] === BODY_HELLO));
  ws.deliver(5, a.accept(hello.body));
  await waitUntil('verified', () => link.state === 'verified');
  const tab = lastSessions(events).sessions[0];

  // The socket drops: what is typed now waits, in order, and says so.
  ws.readyState = 3;
  ws.onclose({ code: 1006 });
  link.sendInput(tab, new TextEncoder().encode('echo '));
  link.sendInput(tab, new TextEncoder().encode('once\r'));
  assert.deepEqual(pending, [5, 10]);
  const ws2 = await waitUntil('a new socket', () => FakeSocket.last !== ws && FakeSocket.last.readyState === 1 && FakeSocket.last);
  assert.equal(ws.sent.filter((m) => openEnvelope(m).body[0] === BODY_FRAME).length, 0, 'nothing sent on the old socket');
  const sent2 = () => ws2.sent.map((m) => ({ peer: openEnvelope(m).peer, body: openEnvelope(m).body }));
  ws2.deliver(7, a.announce(4000, ['aaaa']));
  const hello2 = await waitUntil('a new hello', () => sent2().find((m) => m.body[0] === BODY_HELLO));
  assert.equal(sent2().filter((m) => m.body[0] === BODY_FRAME).length, 0, 'nothing sent before the keys');
  ws2.deliver(7, a.accept(hello2.body));
  const frames = await waitUntil('the held input', () => {
    const f = sent2().filter((m) => m.body[0] === BODY_FRAME);
    return f.length === 2 && f;
  });
  assert.deepEqual(frames.map((f) => a.open(f.body).plain), ['echo ', 'once\r']);
  assert.deepEqual(frames.map((f) => a.open(f.body).counter), [0n, 1n]);
  assert.equal(pending.at(-1), 0);
  // Typing for a tab the workstation no longer lists is refused aloud, not held.
  ws2.deliver(7, a.announce(5000, ['bbbb']));
  await waitUntil('the tab gone', () => lastSessions(events).sessions.map((s) => s.name).join() === 'bbbb');
  link.sendInput(tab, new TextEncoder().encode('x'));
  const notice = await waitUntil('the refusal', () => events.find((e) => e.type === 'notice'));
  assert.equal(notice.text, 'Not sent: 1 byte typed for aaaa: the tab has closed.');
  assert.equal(pending.at(-1), 0);
});

test('typing the agent did not receipt goes again under new keys, with its sequence and ahead of what was typed '
  + 'since; receipted typing does not', async (t) => {
  const a = fakeDaemon('desk');
  const { link, ws, events, sent } = await pagedLink([a]);
  t.after(() => link.stop());
  const enc = (s) => new TextEncoder().encode(s);
  const typedFrames = (w) => w.sent.map((m) => openEnvelope(m).body).filter((b) => b[0] === BODY_FRAME && b[1] === KIND_TYPED);
  ws.deliver(5, a.announce(1000, ['aaaa']));
  const hello = await waitUntil('a hello', () => sent().find((m) => m.body[0] === BODY_HELLO));
  ws.deliver(5, a.accept(hello.body));
  await waitUntil('verified', () => link.state === 'verified');
  const tab = lastSessions(events).sessions[0];
  for (const k of ['one\r', 'two\r', 'three\r']) link.sendInput(tab, enc(k));
  const first = await waitUntil('three typed', () => typedFrames(ws).length === 3 && typedFrames(ws).map((b) => a.open(b)));
  assert.deepEqual(first.map((f) => f.seq), [1n, 2n, 3n]);
  const stream = Buffer.from(first[0].stream, 'hex');
  // A receipt of another stream says nothing of this page's typing; the agent's covers the first two.
  ws.deliver(5, a.frame('aaaa', Buffer.concat([Buffer.alloc(8, 7), u64be(3)]), undefined, KIND_RECEIPT));
  ws.deliver(5, a.frame('aaaa', Buffer.concat([stream, u64be(2)]), undefined, KIND_RECEIPT));
  ws.deliver(5, a.frame('aaaa', outputPlain(0n, 'mark'), undefined, KIND_OUTPUT));
  await link.inbound_; // what came is taken in order

  ws.readyState = 3;
  ws.onclose({ code: 1006 });
  link.sendInput(tab, enc('four\r'));
  const ws2 = await waitUntil('a new socket', () => FakeSocket.last !== ws && FakeSocket.last.readyState === 1 && FakeSocket.last);
  const sent2 = () => ws2.sent.map((m) => ({ peer: openEnvelope(m).peer, body: openEnvelope(m).body }));
  ws2.deliver(7, a.announce(4000, ['aaaa']));
  const hello2 = await waitUntil('a new hello', () => sent2().find((m) => m.body[0] === BODY_HELLO));
  ws2.deliver(7, a.accept(hello2.body));
  const again = await waitUntil('the typing sent again', () => typedFrames(ws2).length === 2 && typedFrames(ws2).map((b) => a.open(b)));
  assert.deepEqual(again.map((f) => [f.seq, f.plain, f.stream]), [[3n, 'three\r', first[0].stream], [4n, 'four\r', first[0].stream]]);
  assert.ok(!events.some((e) => e.type === 'notice'), 'nothing to warn of: what was lost goes again');
});

test('a workstation of another revision of the format is told plainly, gets no hello and takes no typing', async (t) => {
  const a = fakeDaemon('desk');
  const b = fakeDaemon('laptop');
  const { link, ws, events, sent } = await pagedLink([a, b]);
  t.after(() => link.stop());
  ws.deliver(5, a.announce(1000, ['aaaa'], null)); // no revision named: the first
  ws.deliver(6, b.announce(1000, ['bbbb'], 4));
  await waitUntil('both told', () => events.filter((e) => e.type === 'notice').length === 2);
  assert.deepEqual(events.filter((e) => e.type === 'notice').map((e) => e.text), [
    'desk runs an older vorn than this page: update vorn on this workstation.',
    'laptop runs a newer vorn than this page: reload the page.']);
  ws.deliver(5, a.announce(2000, ['aaaa'], null));
  await new Promise((r) => setTimeout(r, 50));
  assert.equal(events.filter((e) => e.type === 'notice').length, 2, 'told once');
  assert.ok(!sent().some((m) => m.body[0] === BODY_HELLO), 'no handshake across revisions');
  assert.equal(link.state, 'skew');
  link.sendInput(lastSessions(events).sessions.find((s) => s.name === 'aaaa'), new Uint8Array([0x78]));
  const refusal = await waitUntil('the typing refused', () => events.filter((e) => e.type === 'notice')[2]);
  assert.equal(refusal.text, 'Not sent: 1 byte typed for aaaa: update vorn on this workstation.');
});

// A file goes only after the agent's first RECEIVED, never further than its window, and ends with SENT
// once every byte went; a cancel tells the agent and ends the transfer at once.
test('a file transfer keeps within the window the agent gives and ends as it says', async () => {
  const files = await import('../../web/v2/files.js');
  const data = new Uint8Array(100000).map((_, i) => i & 0xff);
  const sent = [];
  const results = [];
  const t = new files.Transfer(new File([data], 'a.bin'), (kind, payload) => sent.push({ kind, payload }),
    () => {}, (r) => results.push(r));
  await t.start();
  assert.deepEqual(sent.map((f) => f.kind), [files.KIND_FILE]);
  const start = new DataView(sent[0].payload.buffer);
  assert.equal(start.getBigUint64(4), 100000n);
  assert.deepEqual(Buffer.from(sent[0].payload.subarray(12, 44)), nodeCrypto.createHash('sha256').update(data).digest());
  assert.equal(new TextDecoder().decode(sent[0].payload.subarray(44)), 'a.bin');
  const received = (n, window) => {
    const p = new Uint8Array(16);
    const dv = new DataView(p.buffer);
    dv.setUint32(0, t.id);
    dv.setBigUint64(4, BigInt(n));
    dv.setUint32(12, window);
    t.take(files.KIND_RECEIVED, p);
  };
  const chunked = () => sent.filter((f) => f.kind === files.KIND_CHUNK)
    .reduce((n, f) => n + f.payload.length - 12, 0);
  received(0, 40000);
  assert.equal(chunked(), files.CHUNK_MAX); // a second chunk would pass the window
  received(files.CHUNK_MAX, 200000);
  assert.equal(chunked(), 100000);
  assert.equal(sent.at(-1).kind, files.KIND_SENT);
  const body = new Uint8Array(sent.filter((f) => f.kind === files.KIND_CHUNK).flatMap((f) => [...f.payload.subarray(12)]));
  assert.deepEqual(body, data);
  const saved = new Uint8Array([0, 0, 0, 0, ...new TextEncoder().encode('{"saved":"./a.bin","path":"/x/a.bin"}')]);
  new DataView(saved.buffer).setUint32(0, t.id);
  t.take(files.KIND_SAVED, saved);
  assert.deepEqual(results, [{ saved: './a.bin', path: '/x/a.bin' }]);

  const c = [];
  const u = new files.Transfer(new File([data], 'b.bin'), (kind) => c.push(kind), () => {}, (r) => results.push(r));
  await u.start();
  u.cancel();
  assert.deepEqual(c, [files.KIND_FILE, files.KIND_CANCEL]);
  assert.deepEqual(results.at(-1), { error: 'cancelled' });
  assert.ok(PHONE_KINDS.includes(files.KIND_CHUNK) && !PHONE_KINDS.includes(files.KIND_RECEIVED));
});

test('the link takes over the socket boot.js opened, with what it heard and the hello it sent', async (t) => {
  globalThis.WebSocket = FakeSocket;
  const { Link } = await import('../../web/v2/link.js');
  const a = fakeDaemon('desk');
  const pair = await crypto.subtle.generateKey({ name: 'Ed25519' }, false, ['sign', 'verify']);
  const identity = { ...pair, publicRaw: new Uint8Array(await crypto.subtle.exportKey('raw', pair.publicKey)) };
  // boot.js's part: the socket open, an announce heard, a hello sent to its agent.
  const url = 'ws://relay.test/relay/u?role=phone&v=2';
  const ws = new FakeSocket(url);
  ws.onopen = () => {};
  await waitUntil('the socket open', () => ws.readyState === 1);
  const hs = await startHandshake(identity, a.pub);
  hs.at = Date.now();
  ws.send(envelope(5n, hs.hello));
  const heard = envelope(5n, a.announce(1000, ['aaaa']));
  globalThis.vornEarly = { url, ws, messages: [heard.buffer.slice(heard.byteOffset, heard.byteOffset + heard.length)],
    hellos: new Map([[5n, Promise.resolve(hs)]]), taken: false };
  const link = new Link(url, { identity, daemons: [{ fingerprint: a.fingerprint, identity: a.pub }], lost: [] });
  t.after(() => {
    link.stop();
    delete globalThis.vornEarly;
  });
  link.start();
  ws.deliver(5, a.accept(hs.hello));
  await waitUntil('verified', () => link.state === 'verified');
  assert.equal(FakeSocket.last, ws, 'no socket of its own');
  assert.equal(ws.sent.filter((m) => openEnvelope(m).body[0] === BODY_HELLO).length, 1, 'only the hello boot.js sent');
  assert.ok(globalThis.vornEarly.taken);
});
