#include "fuzz/entries.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "relay/config.hpp"
#include "relay/v1/link.hpp"
#include "relay/wire/v1/seal.hpp"

namespace vorn::fuzz {

void RelayText(base::ByteView data) {
  static auto e2e = relay::NewE2E();
  if (!e2e) std::abort();
  auto key = relay::ReadClientHello(base::AsText(data));
  if (key) (void)(*e2e)->DeriveKey(*key);
}

void RelayBinary(base::ByteView data) {
  static auto fresh = relay::NewE2E();
  // The agent's record and a phone's, keyed to each other: the agent refuses its own nonces.
  static auto phone = [] {
    auto e = relay::NewE2E();
    if (!e) std::abort();
    return *e;
  }();
  static auto keyed = [] {
    auto e = relay::NewE2E();
    if (!e || !(*e)->DeriveKey(phone->PublicKey()) || !phone->DeriveKey((*e)->PublicKey())) std::abort();
    // The replay memory full from the start: each nonce accepted later forgets one, so an input frees
    // what it allocates, and libFuzzer does not stop for a leak check after every input.
    for (std::size_t i = 0; i < relay::ReplayWindow; ++i) {
      base::Bytes msg(relay::FrameHeaderLen, 0);
      msg[0] = relay::KindInput;
      auto sealed = phone->Encrypt({});
      if (!sealed) std::abort();
      msg.insert(msg.end(), sealed->begin(), sealed->end());
      if (!relay::ReadBinaryFrame(msg, **e)) std::abort();
    }
    return *e;
  }();
  if (!fresh || data.empty()) return;
  auto mode = data[0] % 3;
  auto rest = data.subspan(1);
  std::optional<relay::InboundFrame> f;
  if (mode == 0) {
    f = relay::ReadBinaryFrame(rest, **fresh);
  } else if (mode == 1) {
    f = relay::ReadBinaryFrame(rest, *keyed);
  } else {
    // A well sealed frame around whatever follows the header, as a phone would send it.
    base::Bytes msg(relay::FrameHeaderLen, 0);
    std::copy_n(rest.begin(), std::min(rest.size(), relay::FrameHeaderLen), msg.begin());
    auto body = rest.size() > relay::FrameHeaderLen ? rest.subspan(relay::FrameHeaderLen) : base::ByteView{};
    auto sealed = phone->Encrypt(body);
    if (!sealed) std::abort();
    msg.insert(msg.end(), sealed->begin(), sealed->end());
    f = relay::ReadBinaryFrame(msg, *keyed);
    if (!f || !std::equal(f->Payload.begin(), f->Payload.end(), body.begin(), body.end())) std::abort();
  }
  if (f && f->Kind == relay::KindResize) (void)relay::ReadResize(f->Payload);
}

}  // namespace vorn::fuzz
