/*
 * Implements version 2 of the wire: signed announces, pairing, the handshake and the sealed frames
 * that follow it. A phone calls Handshake::Start and sends Hello; the agent's AnswerHello checks
 * it and gives back an accept with an Association, a refusal, or nothing; the phone hands the
 * reply to Finish or Refused. Both ends then hold the same two direction keys in mirrored roles,
 * and Seal and Open carry frames under counters that must agree step by step. Signatures cover a
 * context string before the message, which keeps one kind of statement from passing as another.
 */
#include "relay/wire/v2/codec.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/openssl_ptr.hpp"

namespace vorn::relay::v2 {

namespace {

// These strings are part of what is signed, hashed or expanded, so both ends must use the same
// bytes. kPairCtx goes into the pairing HMAC as well as the pairing signature.
constexpr std::string_view kAnnounceCtx = "vorn-relay-v2 announce";
constexpr std::string_view kHelloCtx = "vorn-relay-v2 hello";
constexpr std::string_view kAcceptCtx = "vorn-relay-v2 accept";
constexpr std::string_view kRefuseCtx = "vorn-relay-v2 refuse";
constexpr std::string_view kTranscriptCtx = "vorn-relay-v2";
constexpr std::string_view kKeysInfo = "vorn-relay-v2 keys";
constexpr std::string_view kPairCtx = "vorn-relay-v2 pair";
constexpr std::string_view kPairedCtx = "vorn-relay-v2 paired";

using base::Pkey;

base::Error sslFail(std::string_view what) {
  ERR_clear_error();
  return base::Error(fmt::format("{}: failed", what));
}

void append(base::Bytes& out, base::ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(base::Bytes& out, std::string_view s) { append(out, base::AsBytes(s)); }
base::Bytes concat(std::string_view ctx, base::ByteView b) {
  base::Bytes out;
  append(out, ctx);
  append(out, b);
  return out;
}

using Nonce12 = std::array<std::uint8_t, NonceSize>;
Nonce12 counterNonce(std::uint64_t n) {
  // The first 4 bytes stay zero and the counter follows big-endian: n = 258 puts 1 in iv[10] and 2
  // in iv[11]. Each direction has its own key, so both may use the same numbers.
  Nonce12 iv{};
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * (7 - i)));
  return iv;
}

// AES-256-GCM with associated data: ciphertext || tag.
base::Result<base::Bytes> gcmSeal(const Key& key, const Nonce12& iv, base::ByteView aad,
                                  base::ByteView plain) {
  base::CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(plain.size() + TagSize);
  int n = 0, fin = 0;
  // The associated data goes in first, through an update with no output buffer: it is
  // authenticated but does not appear in the result. GCM adds no padding, so the tag starts right
  // after plain.size() bytes.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), out.data(), &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TagSize, out.data() + plain.size()) != 1)
    return base::Fail(sslFail("cipher"));
  return out;
}

std::optional<base::Bytes> gcmOpen(const Key& key, const Nonce12& iv, base::ByteView aad,
                                   base::ByteView sealed) {
  if (sealed.size() < TagSize) return std::nullopt;
  std::size_t ctLen = sealed.size() - TagSize;
  base::CipherCtx ctx(EVP_CIPHER_CTX_new());
  base::Bytes out(ctLen);
  int n = 0, fin = 0;
  auto* tag =
      const_cast<std::uint8_t*>(sealed.data() + ctLen);  // read, not written, whatever the signature says
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      (ctLen > 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(ctLen)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + ctLen, &fin) != 1) {
    // Decrypted bytes may already be in out when the tag fails, and they must not outlive the
    // refusal. The caller gets no reason, only an empty optional.
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

base::Result<Key> x25519Public(const Key& priv) {
  const Key basePoint{9};
  return X25519(priv, basePoint);
}

base::Result<Key> randomKey() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) return base::Fail(sslFail("crypto/rand"));
  return k;
}

// TH = SHA-256("vorn-relay-v2" || HELLO || agent ephemeral).
base::Bytes transcript(base::ByteView hello, const Key& agentEphemeral) {
  // hello is the whole message, signature included, so both ends must hash the exact bytes that
  // were sent. The agent's ephemeral ties the hash to this one exchange.
  auto in = concat(kTranscriptCtx, hello);
  append(in, agentEphemeral);
  return SHA256(in);
}

// Both direction keys from the ephemeral agreement, bound to the transcript.
base::Result<void> deriveKeys(const Key& ownEphPriv, base::ByteView peerEph, base::ByteView th,
                              Key& phoneToAgent, Key& agentToPhone) {
  auto shared = X25519(ownEphPriv, peerEph);
  if (!shared) return std::unexpected(shared.error());
  // With the transcript hash as salt, the ends get equal keys only if they agree on the hello and
  // the agent's ephemeral. Of the 64 bytes, the first 32 are phone to agent and the rest agent to
  // phone; callers pass their send and receive keys to match.
  auto okm = HKDFSHA256(*shared, th, base::AsBytes(kKeysInfo), 2 * KeySize);
  OPENSSL_cleanse(shared->data(), shared->size());
  if (!okm) return std::unexpected(okm.error());
  std::copy_n(okm->begin(), KeySize, phoneToAgent.begin());
  std::copy_n(okm->begin() + KeySize, KeySize, agentToPhone.begin());
  OPENSSL_cleanse(okm->data(), okm->size());
  return {};
}

base::Bytes refuseBody(const Identity& daemon, base::ByteView hello, Refusal code) {
  base::Bytes body{BodyRefuse, static_cast<std::uint8_t>(code)};
  // Signing the hello's hash together with the code keeps a refusal from being reused for another
  // hello or changed to another code.
  auto signed_ = concat(kRefuseCtx, SHA256(hello));
  signed_.push_back(static_cast<std::uint8_t>(code));
  auto sig = daemon.Sign(signed_);
  if (sig) append(body, *sig);
  else body.resize(RefuseLen, 0);  // unsigned: the phone will not believe it, and says nothing wrong
  return body;
}

}  // namespace

Identity::~Identity() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

base::Result<Identity> Identity::Generate() {
  auto seed = randomKey();
  if (!seed) return std::unexpected(seed.error());
  auto id = FromSeed(*seed);
  OPENSSL_cleanse(seed->data(), seed->size());
  return id;
}

base::Result<Identity> Identity::FromSeed(base::ByteView seed) {
  if (seed.size() != KeySize) return base::Fail(fmt::format("identity: bad seed length {}", seed.size()));
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return base::Fail(sslFail("identity"));
  Identity id;
  std::copy(seed.begin(), seed.end(), id.seed_.begin());
  std::size_t n = id.public_.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), id.public_.data(), &n) != 1 || n != KeySize)
    return base::Fail(sslFail("identity"));
  id.key_ = std::shared_ptr<EVP_PKEY>(k.release(), base::FreeWith<EVP_PKEY_free>{});
  return id;
}

base::Result<Signature> Identity::Sign(base::ByteView msg) const {
  base::MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t n = sig.size();
  // Ed25519 does its own hashing, hence no digest and the one-shot EVP_DigestSign in place of
  // updates. An Identity without a key fails here.
  if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()) != 1 || n != sig.size())
    return base::Fail(sslFail("sign"));
  return sig;
}

// Wrong lengths, a key that does not load and a bad signature all give a plain false. The error
// queue is emptied each time OpenSSL was used, so a failed check leaves nothing behind for a later
// SSLError to report.
bool VerifySignature(base::ByteView publicKey, base::ByteView msg, base::ByteView signature) {
  if (publicKey.size() != KeySize || signature.size() != SignatureSize) return false;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
  base::MdCtx ctx(EVP_MD_CTX_new());
  bool ok = k && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), msg.data(), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

base::Bytes SHA256(base::ByteView data) {
  base::Bytes out(32);
  unsigned int n = 0;
  // The return type has no room for a failure, and a wrong hash would end up in signatures and
  // fingerprints, so the process stops instead.
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1) std::abort();
  return out;
}

std::string Fingerprint(base::ByteView publicKey) {
  std::string hex;
  for (auto b : SHA256(publicKey)) hex += fmt::format("{:02x}", b);
  return hex;
}

std::string GroupedFingerprint(const std::string& hex) {
  std::string out;
  // A fingerprint's 64 digits become 16 groups and 15 spaces, 79 characters. A short last group is
  // kept: "abcdef" gives "abcd ef".
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i > 0) out += ' ';
    out += hex.substr(i, 4);
  }
  return out;
}

base::Bytes Envelope(PeerID peer, base::ByteView body) {
  base::Bytes out;
  out.reserve(EnvelopeLen + body.size());
  base::PutU64(out, peer);
  append(out, body);
  return out;
}

std::optional<Enveloped> OpenEnvelope(base::ByteView msg) {
  // A message with a peer id and nothing after it is refused too, so an opened envelope has at
  // least the byte that tells the body's kind.
  if (msg.size() <= EnvelopeLen) return std::nullopt;
  return Enveloped{base::GetU64(msg.data()), msg.subspan(EnvelopeLen)};
}

base::Result<base::Bytes> BuildAnnounce(const Identity& id, std::uint64_t timeMs, std::string_view json) {
  if (json.size() > 0xFFFFFFFFu) return base::Fail("announce: too long");
  base::Bytes body{BodyAnnounce, Version};
  append(body, id.Public());
  base::PutU64(body, timeMs);
  auto len = static_cast<std::uint32_t>(json.size());
  for (int i = 3; i >= 0; --i) body.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  append(body, json);
  // Signs everything written so far, so the kind, version, key, time and length are covered as
  // well as the text.
  auto sig = id.Sign(concat(kAnnounceCtx, body));
  if (!sig) return std::unexpected(sig.error());
  append(body, *sig);
  return body;
}

std::optional<Announce> ReadAnnounce(base::ByteView body) {
  // Kind and version take 2 bytes, the key 32, the time 8 and the length 4, so the JSON starts at
  // byte 46.
  constexpr std::size_t fixed = 2 + KeySize + 8 + 4;
  if (body.size() < fixed + SignatureSize || body[0] != BodyAnnounce || body[1] != Version)
    return std::nullopt;
  const std::uint8_t* p = body.data() + 2 + KeySize + 8;
  // Bytes 42 to 45, big-endian: 00 00 01 2C is 300, and the body must then be exactly 46 + 300 +
  // 64 = 410 bytes. This keeps the slices below within bounds and leaves no room for trailing
  // data.
  std::uint64_t len = std::uint64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
  if (body.size() != fixed + len + SignatureSize) return std::nullopt;
  auto signedPart = body.first(body.size() - SignatureSize);
  // The key comes from the body itself, so this proves only that its holder signed. Whether it is
  // the daemon the caller expects has to be decided from the returned Identity.
  if (!VerifySignature(body.subspan(2, KeySize), concat(kAnnounceCtx, signedPart), body.last(SignatureSize)))
    return std::nullopt;
  Announce a;
  std::copy_n(body.begin() + 2, KeySize, a.Identity.begin());
  a.TimeMs = base::GetU64(body.data() + 2 + KeySize);
  a.JSON.assign(reinterpret_cast<const char*>(body.data() + fixed), len);
  return a;
}

std::string AnnounceJSON(std::string_view workstation, const std::vector<SessionMeta>& sessions, bool sound) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["workstation"] = workstation;
  j["sessions"] = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json e = {
        {"id", s.ID},   {"name", s.Name},           {"shell", s.Shell},
        {"cwd", s.Cwd}, {"createdAt", s.CreatedAt}, {"lastActivityAt", s.LastActivityAt}};
    e["terminals"] = s.Terminals;
    e["phones"] = s.Phones;
    if (!s.SizedBy.empty()) e["sizedBy"] = s.SizedBy;
    // Both sizes go out together; a zero in either leaves both keys out.
    if (s.Cols != 0 && s.Rows != 0) e["cols"] = s.Cols, e["rows"] = s.Rows;
    if (!s.AttentionKind.empty()) e["attention"] = {{"kind", s.AttentionKind}, {"at", s.AttentionAt}};
    if (s.Ended) {
      e["ended"] = true;
      e["exitStatus"] = s.ExitStatus ? nlohmann::ordered_json(*s.ExitStatus) : nlohmann::ordered_json();
    }
    j["sessions"].push_back(std::move(e));
  }
  if (!sound) j["sound"] = false;
  j["revision"] = Revision;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Association::~Association() {
  OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
  OPENSSL_cleanse(recvKey_.data(), recvKey_.size());
}

base::Result<base::Bytes> Association::Seal(std::uint8_t kind, const SessionIDField& id,
                                            base::ByteView plain) {
  if (ended_) return base::Fail("e2e: association ended");
  base::Bytes body{BodyFrame, kind};
  append(body, id);
  base::PutU64(body, sent_);
  // The body so far, meaning frame byte, kind, id and counter, is the associated data: the peer
  // reads it in the clear, but any change to it makes the peer's Open fail.
  auto sealed = gcmSeal(sendKey_, counterNonce(sent_), body, plain);
  if (!sealed) return std::unexpected(sealed.error());
  // Moves on only after success. The peer demands an unbroken count, and a number skipped here
  // would end its association.
  ++sent_;
  append(body, *sealed);
  return body;
}

base::Result<InboundFrame> Association::Open(base::ByteView body) {
  if (ended_) return base::Fail("e2e: association ended");
  // A failure that goes through here is final: the reason is kept, both keys are wiped, and later
  // calls to Seal and Open are refused.
  auto end = [&](EndReason why, std::string_view what) -> base::Result<InboundFrame> {
    ended_ = why;
    OPENSSL_cleanse(recvKey_.data(), recvKey_.size());
    OPENSSL_cleanse(sendKey_.data(), sendKey_.size());
    return base::Fail(fmt::format("e2e: {}", what));
  };
  if (body.size() < FrameHeaderLen + TagSize || body[0] != BodyFrame)
    return end(EndReason::DidNotOpen, "not a frame");
  std::uint64_t counter = base::GetU64(body.data() + 2 + FrameIDSize);
  // The count must match exactly, so a replayed, lost or reordered frame ends the association:
  // with expected_ at 5, both 4 and 6 do.
  if (counter != expected_) return end(EndReason::OutOfOrder, "frame out of order");
  auto header = body.first(FrameHeaderLen);
  auto opened = gcmOpen(recvKey_, counterNonce(counter), header, body.subspan(FrameHeaderLen));
  if (!opened) return end(EndReason::DidNotOpen, "frame did not open");
  std::uint8_t kind = body[1];
  // Only a kind this end sends ends it (our own frames sent back); one we do not know is the caller's to
  // drop, so kinds can be added without a new version.
  if (agentSide_ ? AgentSends(kind) : PhoneSends(kind))
    return end(EndReason::UnexpectedKind, "unexpected kind");
  ++expected_;
  InboundFrame f;
  f.Kind = kind;
  f.SessionID.assign(reinterpret_cast<const char*>(body.data() + 2), FrameIDSize);
  f.Payload = std::move(*opened);
  return f;
}

base::Bytes BuildEnd(EndReason why) { return {BodyEnd, static_cast<std::uint8_t>(why)}; }

std::optional<Handshake::Answer> Handshake::AnswerHello(const Identity& daemon, base::ByteView hello,
                                                        const std::function<bool(const Key&)>& paired) {
  // An empty result means the hello gets no reply: it has the wrong shape, or the steps after the
  // checks failed. Otherwise Body holds the reply, and either Refused or Assoc is set. The checks
  // run in order and the first to fail picks the code, so an unpaired phone with a bad signature
  // gets UnknownPhone.
  if ((hello.size() != HelloLen && hello.size() != HelloViewLen) || hello[0] != BodyHello)
    return std::nullopt;
  Answer ans;
  auto refuse = [&](Refusal r) {
    ans.Body = refuseBody(daemon, hello, r);
    ans.Refused = r;
    return ans;
  };
  Key phone{}, phoneEph{};
  std::copy_n(hello.begin() + 2, KeySize, phone.begin());
  std::copy_n(hello.begin() + 2 + 2 * KeySize, KeySize, phoneEph.begin());
  if (hello[1] != Version) return refuse(Refusal::Version);
  if (!std::equal(daemon.Public().begin(), daemon.Public().end(), hello.begin() + 2 + KeySize))
    return refuse(Refusal::WrongDaemon);
  // Asked before the signature is verified, so the callback must not take being called as proof
  // that this phone is really there.
  if (!paired(phone)) return refuse(Refusal::UnknownPhone);
  if (!VerifySignature(phone, concat(kHelloCtx, hello.first(hello.size() - SignatureSize)),
                       hello.last(SignatureSize)))
    return refuse(Refusal::BadSignature);

  auto ephPriv = randomKey();
  if (!ephPriv) return std::nullopt;
  auto ephPub = x25519Public(*ephPriv);
  if (!ephPub) return std::nullopt;
  auto th = transcript(hello, *ephPub);
  Association a;
  a.agentSide_ = true;
  a.peer_ = phone;
  // The phone-to-agent key comes out first, and this end receives with it; Finish passes the same
  // two members the other way round.
  auto keys = deriveKeys(*ephPriv, phoneEph, th, a.recvKey_, a.sendKey_);
  OPENSSL_cleanse(ephPriv->data(), ephPriv->size());
  // A low-order ephemeral from the phone: a signed hello that can give no keys deserves no answer.
  if (!keys) return std::nullopt;
  auto sig = daemon.Sign(concat(kAcceptCtx, th));
  if (!sig) return std::nullopt;
  ans.Body = {BodyAccept};
  append(ans.Body, *ephPub);
  append(ans.Body, *sig);
  ans.Assoc = std::move(a);
  // The longer hello has the view id between the random bytes and the signature, which is where a
  // short hello's signature would begin. It was covered by the signature check above.
  if (hello.size() == HelloViewLen)
    ans.View.emplace(reinterpret_cast<const char*>(hello.data() + HelloLen - SignatureSize), FrameIDSize);
  return ans;
}

Handshake::~Handshake() { OPENSSL_cleanse(EphemeralPrivate.data(), EphemeralPrivate.size()); }

base::Result<Handshake> Handshake::Start(const Identity& phone, const Key& daemon,
                                         std::optional<SessionIDField> view) {
  Handshake h;
  h.Daemon = daemon;
  h.Phone = phone.Public();
  auto priv = randomKey();
  if (!priv) return std::unexpected(priv.error());
  h.EphemeralPrivate = *priv;
  OPENSSL_cleanse(priv->data(), priv->size());
  auto eph = x25519Public(h.EphemeralPrivate);
  if (!eph) return std::unexpected(eph.error());
  std::array<std::uint8_t, HelloRandomSize> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    return base::Fail(sslFail("crypto/rand"));
  // AnswerHello reads these fields at fixed offsets, so their order must stay: phone key at 2,
  // daemon key at 34, ephemeral at 66, then the random bytes and the optional view. The signature
  // comes last and covers all of it.
  h.Hello = {BodyHello, Version};
  append(h.Hello, h.Phone);
  append(h.Hello, daemon);
  append(h.Hello, *eph);
  append(h.Hello, random);
  if (view) append(h.Hello, *view);
  auto sig = phone.Sign(concat(kHelloCtx, h.Hello));
  if (!sig) return std::unexpected(sig.error());
  append(h.Hello, *sig);
  return h;
}

base::Result<Association> Handshake::Finish(base::ByteView accept) const {
  // Rebuilds the transcript from our own Hello and the agent's ephemeral, and derives keys only
  // once the daemon's signature over it verifies. The handshake itself is not changed, so after a
  // forged accept the real one can still be taken.
  if (accept.size() != AcceptLen || accept[0] != BodyAccept) return base::Fail("e2e: not an accept");
  Key agentEph{};
  std::copy_n(accept.begin() + 1, KeySize, agentEph.begin());
  auto th = transcript(Hello, agentEph);
  if (!VerifySignature(Daemon, concat(kAcceptCtx, th), accept.last(SignatureSize)))
    return base::Fail("e2e: accept not signed by the paired daemon");
  Association a;
  a.agentSide_ = false;
  a.peer_ = Daemon;
  auto keys = deriveKeys(EphemeralPrivate, agentEph, th, a.sendKey_, a.recvKey_);
  if (!keys) return std::unexpected(keys.error());
  return a;
}

std::optional<Refusal> Handshake::Refused(base::ByteView refuse) const {
  // An empty result means there is no believable refusal of this very Hello. That includes the
  // zero-filled one refuseBody sends when it cannot sign.
  if (refuse.size() != RefuseLen || refuse[0] != BodyRefuse) return std::nullopt;
  auto signed_ = concat(kRefuseCtx, SHA256(Hello));
  signed_.push_back(refuse[1]);
  if (!VerifySignature(Daemon, signed_, refuse.last(SignatureSize))) return std::nullopt;
  return static_cast<Refusal>(refuse[1]);
}

namespace {

// HMAC-SHA-256(secret, "vorn-relay-v2 pair" || claim).
std::optional<base::Bytes> pairProof(base::ByteView secret, base::ByteView claim) {
  auto msg = concat(kPairCtx, claim);
  base::Bytes mac(PairProofSize);
  unsigned int n = 0;
  // An empty secret gives no proof: BuildPair then fails, and ReadPair reports BadProof.
  if (secret.empty() ||
      HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), msg.data(), msg.size(), mac.data(),
           &n) == nullptr ||
      n != mac.size())
    return std::nullopt;
  return mac;
}

}  // namespace

base::Result<base::Bytes> BuildPair(const Identity& phone, const Key& daemon, std::string_view name,
                                    base::ByteView secret) {
  // The length travels in one byte, so 255 bytes is the longest name.
  if (name.size() > 0xFF) return base::Fail("pair: name too long");
  base::Bytes body{BodyPair};
  append(body, phone.Public());
  append(body, daemon);
  body.push_back(static_cast<std::uint8_t>(name.size()));
  append(body, name);
  // The proof covers the claim: both keys, the name length and the name, but not the kind byte.
  // ReadPair must cut out the same range.
  auto proof = pairProof(secret, base::ByteView(body).subspan(1));
  if (!proof) return base::Fail(sslFail("pair: proof"));
  append(body, *proof);
  auto sig = phone.Sign(concat(kPairCtx, body));
  if (!sig) return std::unexpected(sig.error());
  append(body, *sig);
  return body;
}

PairRead ReadPair(base::ByteView body, const Key& daemon, base::ByteView secret) {
  // With a 32-byte proof and a 64-byte signature this is 162. A 5-byte name makes 167 bytes:
  // length at 65, name at 66, proof from claimEnd = 71 and signature from 103.
  constexpr std::size_t fixed = 1 + 2 * KeySize + 1 + PairProofSize + SignatureSize;
  PairRead r;
  if (body.size() < fixed || body[0] != BodyPair || body.size() != fixed + body[1 + 2 * KeySize]) return r;
  const std::size_t nameLen = body[1 + 2 * KeySize];
  const std::size_t claimEnd = 1 + 2 * KeySize + 1 + nameLen;
  if (!std::equal(daemon.begin(), daemon.end(), body.begin() + 1 + KeySize)) {
    r.Check = PairCheck::OtherDaemon;
    return r;
  }
  auto proof = pairProof(secret, body.subspan(1, claimEnd - 1));
  // Compared in constant time, so the duration does not tell how many leading bytes of a guess
  // were right.
  if (!proof || CRYPTO_memcmp(proof->data(), body.data() + claimEnd, PairProofSize) != 0) {
    r.Check = PairCheck::BadProof;
    return r;
  }
  // The proof shows knowledge of the secret; this shows that the sender holds the private half of
  // the key it wants paired.
  if (!VerifySignature(body.subspan(1, KeySize), concat(kPairCtx, body.first(body.size() - SignatureSize)),
                       body.last(SignatureSize))) {
    r.Check = PairCheck::BadSignature;
    return r;
  }
  r.Check = PairCheck::Ok;
  std::copy_n(body.begin() + 1, KeySize, r.Request.Phone.begin());
  r.Request.Name.assign(reinterpret_cast<const char*>(body.data() + 1 + 2 * KeySize + 1), nameLen);
  return r;
}

base::Result<base::Bytes> BuildPaired(const Identity& daemon, base::ByteView pair) {
  // Hashes the whole pair message, so the phone has to keep the exact bytes it sent in order to
  // check the reply with VerifyPaired.
  auto sig = daemon.Sign(concat(kPairedCtx, SHA256(pair)));
  if (!sig) return std::unexpected(sig.error());
  base::Bytes body{BodyPaired};
  append(body, *sig);
  return body;
}

bool VerifyPaired(const Key& daemon, base::ByteView pair, base::ByteView paired) {
  if (paired.size() != PairedLen || paired[0] != BodyPaired) return false;
  return VerifySignature(daemon, concat(kPairedCtx, SHA256(pair)), paired.subspan(1));
}

}  // namespace vorn::relay::v2
