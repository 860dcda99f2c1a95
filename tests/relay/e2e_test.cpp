/*
 * Checks the end-to-end encryption between agent and phone from the bottom up. Published vectors
 * fix the key exchange and key derivation, then pairs of E2E records derive a shared key and
 * exchange sealed messages, and last a Python script plays the phone to show that both sides agree
 * on the format. A sealed message is a 12-byte nonce, the ciphertext and a 16-byte tag. A record
 * has its key pair from the start but can seal or open only after DeriveKey has succeeded with the
 * peer's public key.
 */
#include "relay/wire/v1/seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/support.hpp"

namespace vorn::relay {
namespace {

// Reads two digits at a time and drops an odd last character, so "abc" gives the single byte ab.
// The Python test relies on this to lose the newline at the end of the script's output.
base::Bytes unhex(std::string_view h) {
  base::Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

using testing::Hex;

// Uses EXPECT because a function that returns a value can't use ASSERT. On failure the caller gets
// null, so tests assert the pointer before using it.
std::shared_ptr<E2E> newE2E() {
  auto e = NewE2E();
  EXPECT_TRUE(e.has_value());
  return e ? *e : nullptr;
}

TEST(E2E, X25519MatchesRFC7748) {
  // Section 5.2, first vector.
  auto out = X25519(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                    unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(Hex(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

  // Section 6.1: both public keys from the base point, and the shared secret from either side.
  auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Sets the first byte to 9 and the rest to zero, which is the base point in X25519's
  // little-endian form; multiplying a private key by it gives the public key.
  Key nine{9};
  auto alicePub = X25519(alice, nine), bobPub = X25519(bob, nine);
  ASSERT_TRUE(alicePub && bobPub);
  EXPECT_EQ(Hex(*alicePub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(*bobPub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must land on the
  // same secret.
  auto k1 = X25519(alice, *bobPub), k2 = X25519(bob, *alicePub);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(Hex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(Hex(*k2), Hex(*k1));

  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_FALSE(X25519(alice, Key{}).has_value());
}

TEST(E2E, HKDFMatchesRFC5869) {
  base::Bytes ikm(22, 0x0b);
  // 42 bytes are more than one SHA-256 block of 32, so the expansion must run a second round and
  // cut it to 10 bytes.
  auto withSalt = HKDFSHA256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(withSalt.has_value());
  EXPECT_EQ(Hex(*withSalt),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An absent salt counts as a block of zero bytes. The phone script below also derives its key
  // without a salt.
  auto noSalt = HKDFSHA256(ikm, {}, {}, 42);  // test case 3: no salt, no info
  ASSERT_TRUE(noSalt.has_value());
  EXPECT_EQ(Hex(*noSalt), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(E2E, NewRecordHasNoKeyAndRefusesToSealOrOpen) {
  auto e = newE2E();
  auto other = newE2E();
  ASSERT_TRUE(e && other);
  EXPECT_FALSE(e->Ready());
  EXPECT_NE(Hex(e->PublicKey()), Hex(other->PublicKey()));
  EXPECT_NE(Hex(e->PublicKey()), Hex(Key{}));
  // Lengths 5 and 11 are too short to hold a nonce, yet the error is still the missing key: that
  // check comes before the one on length.
  for (std::size_t n : {0, 5, 11, 40}) {
    SCOPED_TRACE(n);
    base::Bytes in(n, 'x');
    auto enc = e->Encrypt(in);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().Message(), "e2e: key not derived yet");
    auto dec = e->Decrypt(in);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().Message(), "e2e: key not derived yet");
  }
}

TEST(E2E, PairsAgreeAndSealWithFreshNonces) {
  auto a = newE2E(), b = newE2E();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->DeriveKey(b->PublicKey()).has_value());
  ASSERT_TRUE(b->DeriveKey(a->PublicKey()).has_value());
  EXPECT_TRUE(a->Ready() && b->Ready());

  auto plain = base::ToBytes("ls\r");
  auto s1 = a->Encrypt(plain), s2 = a->Encrypt(plain);
  ASSERT_TRUE(s1 && s2);
  // 12 bytes of nonce, 3 of text and 16 of tag.
  EXPECT_EQ(s1->size(), 31u);
  // The same text sealed twice must differ, because reusing a nonce under one key breaks AES-GCM.
  EXPECT_NE(*s1, *s2);
  for (const auto& s : {*s1, *s2}) {
    auto opened = b->Decrypt(s);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    EXPECT_EQ(*opened, plain);
  }
  auto back = b->Encrypt(base::ToBytes("hello phone"));
  ASSERT_TRUE(back.has_value());
  auto opened = a->Decrypt(*back);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(base::AsText(*opened), "hello phone");

  auto empty = a->Encrypt({});
  ASSERT_TRUE(empty.has_value());
  // Only nonce and tag are left, 12 + 16. Opening it gives a value that is empty, which callers
  // must tell apart from a failure.
  EXPECT_EQ(empty->size(), 28u);
  auto emptyOpened = b->Decrypt(*empty);
  ASSERT_TRUE(emptyOpened.has_value());
  EXPECT_TRUE(emptyOpened->empty());
}

TEST(E2E, OpeningRejectsShortAndAlteredPayloads) {
  auto a = newE2E(), b = newE2E();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->DeriveKey(b->PublicKey()));
  ASSERT_TRUE(b->DeriveKey(a->PublicKey()));
  auto sealed = a->Encrypt(base::ToBytes("secret output"));
  ASSERT_TRUE(sealed.has_value());

  auto tooShort = b->Decrypt(base::Bytes(11, 0));
  ASSERT_FALSE(tooShort.has_value());
  EXPECT_EQ(tooShort.error().Message(), "e2e: ciphertext too short");
  // These lengths hold the nonce but not a whole tag after it: 27 leaves 15 bytes, one short.
  for (std::size_t n : {12, 20, 27}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(b->Decrypt(base::ByteView(*sealed).first(n)).has_value());
  }
  // Flips one bit in each of the 41 bytes (12 + 13 + 16) in turn, so nonce, ciphertext and tag are
  // all shown to be covered by the authentication.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    auto altered = *sealed;
    altered[i] ^= 0x01;
    auto r = b->Decrypt(altered);
    EXPECT_FALSE(r.has_value()) << "byte " << i;
  }
}

// Our nonces are one random prefix per record and a counter; inbound, a frame carrying that prefix
// (our own output sent back) and a nonce accepted before (a replay) are refused, even under a key the
// phone sent again, and the memory of accepted nonces is bounded.
TEST(E2E, InboundRefusesOurOwnNoncesAndReplays) {
  auto agent = newE2E(), phone = newE2E(), other = newE2E();
  ASSERT_TRUE(agent && phone && other);
  ASSERT_TRUE(agent->DeriveKey(phone->PublicKey()) && phone->DeriveKey(agent->PublicKey()));
  auto s1 = agent->Encrypt(base::ToBytes("out")), s2 = agent->Encrypt(base::ToBytes("out"));
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(std::equal(s1->begin(), s1->begin() + NoncePrefixSize, s2->begin()));
  // The six bytes after the prefix are the counter, big-endian and starting at zero, and it moves
  // on by one with each sealed message.
  EXPECT_EQ(Hex(base::ByteView(*s1).subspan(NoncePrefixSize, NonceSize - NoncePrefixSize)), "000000000000");
  EXPECT_EQ(Hex(base::ByteView(*s2).subspan(NoncePrefixSize, NonceSize - NoncePrefixSize)), "000000000001");
  auto other1 = other->Encrypt({});  // another connection's record draws another prefix
  EXPECT_FALSE(std::equal(s1->begin(), s1->begin() + NoncePrefixSize, other1->begin()));

  // The agent opens its own output. Both directions share one key, so the tag alone would accept
  // it and the prefix has to be compared.
  auto reflected = agent->OpenInbound(*s1);
  ASSERT_FALSE(reflected.has_value());
  EXPECT_EQ(reflected.error().Message(), "e2e: our own nonce came back");
  EXPECT_TRUE(agent->Decrypt(*s1).has_value());  // it is authentic: only its origin gives it away

  auto in = phone->Encrypt(base::ToBytes("ls\r"));
  ASSERT_TRUE(in);
  ASSERT_TRUE(agent->OpenInbound(*in).has_value());
  auto again = agent->OpenInbound(*in);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "e2e: replayed nonce");
  // Deriving from the same public key gives the same key again, so the remembered nonces must
  // outlive DeriveKey; clearing them there would let the old frame in.
  ASSERT_TRUE(agent->DeriveKey(phone->PublicKey()));  // the relay replays the phone's hello
  EXPECT_FALSE(agent->OpenInbound(*in).has_value());

  // A forged frame is not remembered; an accepted one is forgotten after ReplayWindow newer ones.
  auto forged = *in;
  forged.back() ^= 1;
  EXPECT_FALSE(agent->OpenInbound(forged).has_value());
  // The phone's counter gives each of these empty messages a new nonce, so every one is accepted
  // and takes a place in the memory until the nonce of the first frame is pushed out.
  for (std::size_t i = 0; i < ReplayWindow; ++i) ASSERT_TRUE(agent->OpenInbound(*phone->Encrypt({})));
  auto old = agent->OpenInbound(*in);
  EXPECT_TRUE(old.has_value()) << "the bound is ReplayWindow frames";
}

TEST(E2E, FailedDeriveKeepsTheKeyAndALaterDeriveReplacesIt) {
  auto a = newE2E(), b = newE2E(), c = newE2E();
  ASSERT_TRUE(a && b && c);
  // Before any key: bad input changes nothing.
  for (const auto& bad : {base::Bytes(31, 7), base::Bytes(33, 7), base::Bytes(32, 0)}) {
    EXPECT_FALSE(a->DeriveKey(bad).has_value());
    EXPECT_FALSE(a->Ready());
  }
  ASSERT_TRUE(a->DeriveKey(b->PublicKey()));
  ASSERT_TRUE(b->DeriveKey(a->PublicKey()));
  // Kept until the end, to show that a message sealed under the first key no longer opens once the
  // key is replaced.
  auto underB = a->Encrypt(base::ToBytes("one"));
  ASSERT_TRUE(underB.has_value());
  // With a key: bad input leaves it in force.
  for (const auto& bad : {base::Bytes(31, 7), base::Bytes(33, 7), base::Bytes(32, 0)}) {
    EXPECT_FALSE(a->DeriveKey(bad).has_value());
    EXPECT_TRUE(a->Ready());
    // Ready alone would not show which key is in force, so b, which holds the old one, has to open
    // a fresh message.
    auto r = b->Decrypt(*a->Encrypt(base::ToBytes("still b")));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(base::AsText(*r), "still b");
  }
  ASSERT_TRUE(a->DeriveKey(c->PublicKey()));
  EXPECT_FALSE(a->Decrypt(*underB).has_value());  // sealed under the first key
  // Deriving leaves a's own key pair as it was, so c can still use a's public key after a has
  // changed peers.
  ASSERT_TRUE(c->DeriveKey(a->PublicKey()));
  auto r = c->Decrypt(*a->Encrypt(base::ToBytes("now c")));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(base::AsText(*r), "now c");
}

// The phone's side, written against Python's cryptography package: it derives the key from our
// public key, opens what we sealed and seals a reply.
constexpr const char* kPhone = R"PY(
import sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import hashes, serialization
priv = X25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[1]))
if sys.argv[2] == "pub":
    print(priv.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex())
    sys.exit(0)
shared = priv.exchange(X25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[3])))
key = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"vorn-e2e-v1").derive(shared)
gcm = AESGCM(key)
ours = bytes.fromhex(sys.argv[4])
print(gcm.decrypt(ours[:12], ours[12:], None).hex())
nonce = bytes(range(12))
print((nonce + gcm.encrypt(nonce, bytes.fromhex(sys.argv[5]), None)).hex())
)PY";

// Needs python3 with its cryptography package at the fixed path; without them the test fails
// rather than being skipped. The script takes the private key, a mode, our public key, our sealed
// message and the reply to seal, all bytes in hex.
TEST(E2E, InteroperatesWithAnIndependentImplementation) {
  testing::Env env{{"PATH", "/usr/bin:/bin"}};
  const std::string phonePriv = "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d";
  auto pub = testing::Run({"/usr/bin/python3", "-c", kPhone, phonePriv, "pub"}, env);
  ASSERT_EQ(pub.status, 0) << pub.err;
  // 64 hex digits are the 32 key bytes; the cut leaves out the newline that print adds.
  auto phonePub = unhex(pub.out.substr(0, 64));

  auto e = newE2E();
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->DeriveKey(phonePub).has_value());
  auto sealed = e->Encrypt(base::ToBytes("terminal output \x1b[1mbold\x1b[0m"));
  ASSERT_TRUE(sealed.has_value());

  // The script keeps nothing between runs, so the private key is passed again. Any mode other than
  // "pub" takes the path that opens our message and seals a reply.
  auto run = testing::Run({"/usr/bin/python3", "-c", kPhone, phonePriv, "talk", Hex(e->PublicKey()), Hex(*sealed),
                           Hex(base::ToBytes("keys from the phone"))},
                          env);
  ASSERT_EQ(run.status, 0) << run.err;
  // The output has two lines: first our text as the script opened it, then its sealed reply, nonce
  // first.
  auto nl = run.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(base::AsText(unhex(run.out.substr(0, nl))), "terminal output \x1b[1mbold\x1b[0m");
  // Opening the reply proves the other direction: the script's key, nonce position and tag
  // position all have to match ours.
  auto reply = e->Decrypt(unhex(run.out.substr(nl + 1)));
  ASSERT_TRUE(reply.has_value()) << reply.error().Message();
  EXPECT_EQ(base::AsText(*reply), "keys from the phone");
}

}  // namespace
}  // namespace vorn::relay
