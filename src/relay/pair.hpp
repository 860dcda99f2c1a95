#pragma once

// Pairing a phone, the daemon's side. `vorn pair` asks the daemon's local server for a pairing (hello
// role "pair"), which stays open for PairLifetime or until that connection ends, and serves one phone
// at most. While it is open the relay agent speaks version 2 and hands every PAIR it receives to the
// window; the first that proves the one-time secret and is signed by the phone it names spends the
// secret, and goes to `vorn pair` for the user's answer. On yes the phone is stored and told PAIRED.
// Loop thread only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "relay/wire/v2/codec.hpp"

namespace vorn::relay {

inline constexpr std::chrono::minutes PairLifetime{5};

// A phone that proved the secret, waiting for the user's answer.
struct PairCandidate {
  v2::PairRequest Request;
  base::Bytes Body;                        // the PAIR itself, which PAIRED signs over
  std::function<void(base::Bytes)> Reply;  // sends a body to the phone's peer on the link it came by
};

// The one pairing that can be open, shared by the local server (which opens and closes it) and the
// relay agent (which offers it PAIR messages).
class PairingWindow {
 public:
  explicit PairingWindow(const asio::any_io_executor& ex);

  bool IsOpen() const { return daemon_.has_value(); }
  // A fresh secret, for daemon's identity; fails while another pairing is open.
  base::Result<void> Open(const v2::Identity& daemon);
  // Wipes the secret and forgets a candidate not yet taken.
  void Close();
  // The secret, for the link that `vorn pair` prints and nothing else; empty once spent or closed.
  base::ByteView Secret() const;
  const v2::Identity* Daemon() const { return daemon_ ? &*daemon_ : nullptr; }

  // A PAIR from a peer. Dropped unless a pairing is open, unspent, and the PAIR holds for this daemon;
  // a wrong proof or signature is counted. The first that holds spends the secret: nothing else is
  // taken until the next Open, so one pairing never asks the user twice.
  void Offer(base::ByteView body, std::function<void(base::Bytes)> reply);
  // The candidate, once one came. The wait ends with nothing when the awaiting operation is cancelled.
  asio::awaitable<std::optional<PairCandidate>> NextCandidate();
  // PAIR messages with a wrong proof or signature since Open.
  std::uint64_t Dropped() const { return dropped_; }

  // Called when the window opens or closes, since the relay's link then changes version.
  std::function<void()> OnChange;

 private:
  using Channel = asio::experimental::channel<void(boost::system::error_code, PairCandidate)>;
  std::optional<v2::Identity> daemon_;
  Key secret_{};
  bool spent_ = false;
  std::uint64_t dropped_ = 0;
  Channel candidates_;  // holds one at most
};

// What `vorn pair` and the daemon say on the local connection after the "pair" hello, one JSON object
// per mux::FramePair frame, in this order:
//   daemon: {"type":"open","link":<the link to print>,"seconds":<left>}
//   daemon: {"type":"confirm","name":<the phone's name>,"fingerprint":<64 hex digits>}
//   client: {"type":"answer","yes":<bool>}
//   daemon: {"type":"done","result":"paired"|"refused"|"expired","name":<as stored>,"dropped":<n>}
// The daemon may send "done" (expired) at any point; the client ends the pairing by closing.
struct PairMessage {
  std::string Type;
  std::string Link;
  std::int64_t Seconds = 0;
  std::string Name;
  std::string Fingerprint;
  bool Yes = false;
  std::string Result;
  std::uint64_t Dropped = 0;
};
std::string EncodePairMessage(const PairMessage& m);
base::Result<PairMessage> DecodePairMessage(base::ByteView payload);

// The phone page of a service whose base URL is baseURL: the same URL without user information,
// query or fragment, its path ending in "/".
std::string PageURL(std::string_view baseURL);
// "<page>#pair=<base64url(secret)>.<fingerprint of daemon>".
std::string PairLink(std::string_view pageURL, base::ByteView secret, const Key& daemon);

// The daemon's side of one "pair" connection: opens the window, sends the link, and waits for a
// candidate, the client's end, the pairing's expiry or the end of ctx; then asks the client, and on
// yes stores the phone in stateDir (watch-only when asked) and answers it PAIRED. The window is closed
// on every way out.
asio::awaitable<void> ServePairing(base::Context ctx, asio::local::stream_protocol::socket& sock,
                                   std::shared_ptr<PairingWindow> window, v2::Identity daemon,
                                   std::string pageURL, std::string stateDir,
                                   std::chrono::milliseconds lifetime = PairLifetime, bool watchOnly = false);

}  // namespace vorn::relay
