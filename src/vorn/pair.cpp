// `vorn pair`: asks the daemon to open a pairing, prints the link for the phone page and the same as a QR
// code, and asks the user to confirm the phone that proves the link's secret. One event loop: the
// daemon's connection, standard input and the signals that end the pairing.

#include <dlfcn.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qrencode.h>

#include "base/asio.hpp"
#include "base/io.hpp"
#include "base/quote.hpp"
#include "base/stdstream.hpp"
#include "mux/asyncframe.hpp"
#include "mux/sockpath.hpp"
#include "relay/pair.hpp"
#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/spawn.hpp"

namespace vorn::cli {

namespace {

using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;
using Frames = asio::experimental::channel<void(boost::system::error_code, base::Result<mux::Frame>)>;

const base::Error errCancelled{"pairing cancelled"};  // Ctrl+C, or a signal to end

constexpr int QuietZone = 2;  // light modules around the code, as scanners want

// libqrencode, loaded by this command alone (see src/CMakeLists.txt); never unloaded.
struct qrLibrary {
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) release = nullptr;
};

base::Result<qrLibrary> loadQR() {
  void* lib = ::dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(
        fmt::format("load libqrencode: {}", why != nullptr ? why : "libqrencode.so.4 not found"));
  }
  qrLibrary q;
  q.encode = reinterpret_cast<decltype(&QRcode_encodeString)>(::dlsym(lib, "QRcode_encodeString"));
  q.release = reinterpret_cast<decltype(&QRcode_free)>(::dlsym(lib, "QRcode_free"));
  if (q.encode == nullptr || q.release == nullptr) return base::Fail("load libqrencode: symbols missing");
  return q;
}

// text as a QR code, two rows of modules per line of half blocks. Blocks are light modules, so a dark
// terminal shows the code as printed; with colour, light and dark are set explicitly (white on black)
// and the code reads on any terminal.
base::Result<std::string> qrText(const std::string& text, bool colour) {
  auto lib = loadQR();
  if (!lib) return base::Fail(lib.error());
  QRcode* qr = lib->encode(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (qr == nullptr) return base::Fail(base::Error::FromErrno(errno, "qr code"));
  const int w = qr->width, side = w + 2 * QuietZone;
  auto dark = [&](int x, int y) {
    x -= QuietZone;
    y -= QuietZone;
    return x >= 0 && y >= 0 && x < w && y < w && (qr->data[y * w + x] & 1) != 0;
  };
  std::string out;
  for (int y = 0; y < side; y += 2) {
    if (colour) out += "\x1b[97;40m";
    for (int x = 0; x < side; ++x) {
      bool top = !dark(x, y), bottom = y + 1 < side ? !dark(x, y + 1) : true;
      out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    if (colour) out += "\x1b[0m";
    out += '\n';
  }
  lib->release(qr);
  return out;
}

void writeOut(int fd, std::string_view text) { (void)base::WriteAll(fd, base::AsBytes(text)); }

// The daemon's refusal in words of this command.
base::Error refusal(base::ByteView payload) {
  std::string code, message;
  try {
    auto j = nlohmann::json::parse(base::AsText(payload));
    code = j.at("code").get<std::string>();
    message = j.at("message").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return mux::decodeError(mux::FrameError, payload);
  }
  if (code == "bad_role")
    return base::Error(
        "the running daemon cannot pair: it is older than this vorn (one started by this vorn can; "
        "stopping the old one ends its tabs)");
  return base::Error(fmt::format("cannot pair: {}", base::Escape(message)));
}

struct pairing {
  Socket& sock;
  Frames& frames;
  asio::signal_set& signals;
  asio::posix::stream_descriptor& in;
  bool ttyIn = false;
  bool watchOnly = false;
  std::int64_t minutes = 0;                              // how long the pairing is open
  std::optional<base::Result<mux::Frame>> pending = {};  // a frame that came while the user was asked

  // Frames from the daemon, in order, until its end; the last one carries the error that ended it.
  static asio::awaitable<void> readFrames(Socket& sock, Frames& frames) {
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      auto f = co_await mux::AsyncReadFrame(sock);
      bool last = !f;
      auto [ec] = co_await frames.async_send(boost::system::error_code{}, std::move(f), base::nothrow);
      if (ec || last) co_return;
    }
  }

  // Asks the user about the phone. Yes only for "y" or "yes"; the end of input is no. A signal cancels,
  // and a frame from the daemon meanwhile (the pairing expired) is left in pending.
  asio::awaitable<base::Result<bool>> ask(const relay::PairMessage& m) {
    // Keys typed before the question answer nothing.
    if (ttyIn) ::tcflush(STDIN_FILENO, TCIFLUSH);
    writeOut(STDERR_FILENO, fmt::format("\nphone {} asks to pair\nfingerprint: {}\npair this phone? [y/N] ",
                                        base::Quote(m.Name), relay::v2::GroupedFingerprint(m.Fingerprint)));
    std::string line;
    auto r = co_await (asio::async_read_until(in, asio::dynamic_buffer(line, 256), '\n', base::nothrow) ||
                       signals.async_wait(base::nothrow) || frames.async_receive(base::nothrow));
    if (r.index() == 1) co_return base::Fail(errCancelled);
    if (r.index() == 2) {
      auto [ec, f] = std::get<2>(std::move(r));
      pending = ec ? base::Result<mux::Frame>(base::Fail(base::ErrEOF)) : std::move(f);
      co_return base::Fail("no answer");
    }
    auto answer = base::LowerASCII(base::TrimSpace(line.substr(0, line.find('\n'))));
    co_return answer == "y" || answer == "yes";
  }

  // The next frame from the daemon, or the signal that cancels.
  asio::awaitable<base::Result<base::Result<mux::Frame>>> next() {
    if (pending) {
      auto f = std::move(*pending);
      pending.reset();
      co_return f;
    }
    auto ev = co_await (frames.async_receive(base::nothrow) || signals.async_wait(base::nothrow));
    if (ev.index() == 1) co_return base::Fail(errCancelled);
    auto [ec, f] = std::get<0>(std::move(ev));
    if (ec) co_return base::Result<mux::Frame>(base::Fail(base::ErrEOF));
    co_return std::move(f);
  }

  asio::awaitable<base::Result<void>> run() {
    mux::Hello h;
    h.ProtoVersion = mux::ProtocolVersion;
    h.Role = "pair";
    h.WatchOnly = watchOnly;
    auto hello = mux::EncodeHello(h);
    if (auto w = co_await mux::AsyncWriteFrame(sock, mux::FrameHello, base::AsBytes(hello)); !w)
      co_return base::Fail(w.error().Context("pair"));
    asio::co_spawn(sock.get_executor(), readFrames(sock, frames), asio::detached);
    for (;;) {
      auto got = co_await next();
      if (!got) co_return base::Fail(got.error());
      auto& f = *got;
      if (!f) co_return base::Fail("the daemon ended the pairing");
      if (f->Type == mux::FrameError) co_return base::Fail(refusal(f->Payload));
      if (f->Type != mux::FramePair) co_return base::Fail(fmt::format("unexpected frame {:x}", f->Type));
      auto m = relay::DecodePairMessage(f->Payload);
      std::fill(f->Payload.begin(), f->Payload.end(), 0);  // the link holds the secret
      if (!m) co_return base::Fail(m.error());
      if (m->Type == "open") {
        auto qr = qrText(m->Link, ::isatty(STDOUT_FILENO) == 1);
        writeOut(
            STDOUT_FILENO,
            fmt::format("Open this link on your phone, or scan the code, to pair it (valid {} minutes):\n\n"
                        "{}\n\n{}\n",
                        m->Seconds / 60, m->Link, qr ? *qr : std::string()));
        std::fill(m->Link.begin(), m->Link.end(), '\0');
        minutes = m->Seconds / 60;
        if (!qr) ui::Infof("no QR code ({}): open the link instead", qr.error());
        ui::Infof("waiting for the phone (Ctrl+C to stop)");
      } else if (m->Type == "confirm") {
        auto yes = co_await ask(*m);
        if (!yes && yes.error().Is(errCancelled)) co_return base::Fail(yes.error());
        if (!yes) continue;  // the daemon spoke first
        relay::PairMessage answer;
        answer.Type = "answer";
        answer.Yes = *yes;
        auto body = relay::EncodePairMessage(answer);
        if (auto w = co_await mux::AsyncWriteFrame(sock, mux::FramePair, base::AsBytes(body)); !w)
          co_return base::Fail("the daemon ended the pairing");
      } else if (m->Type == "done") {
        if (m->Dropped > 0)
          ui::Infof("ignored {} pairing request{} that did not prove this link's secret", m->Dropped,
                    m->Dropped == 1 ? "" : "s");
        if (m->Result == "paired") {
          ui::Infof("paired {}{} (`vorn phones` lists it)", base::Quote(m->Name),
                    watchOnly ? ", watch-only" : "");
          co_return base::Result<void>{};
        }
        if (m->Result == "refused") {
          ui::Infof("not paired");
          co_return base::Result<void>{};
        }
        co_return base::Fail(fmt::format("pairing expired: no phone paired within {} minutes", minutes));
      }
    }
  }
};

}  // namespace

base::Result<void> runPair(const base::Context&, const Args&, bool watchOnly) {
  if (auto r = ensureDaemon(); !r) return r;
  auto ep = mux::SocketAddress();
  if (!ep) return base::Fail(ep.error());
  auto fd = mux::DialSocket(ep->Network, ep->Address);
  if (!fd) return base::Fail(fd.error().Context("dial daemon"));

  asio::io_context io;
  Socket sock(io);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd->Get(), ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "dial daemon"));
  fd->Release();
  auto in = base::StdStream::Open(io, STDIN_FILENO, O_RDONLY);
  if (!in) return base::Fail(in.error());
  Frames frames(io, 1);
  asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);

  std::optional<base::Result<void>> result;
  pairing p{sock, frames, signals, in->Stream(), ::isatty(STDIN_FILENO) == 1, watchOnly};
  asio::co_spawn(io, p.run(), [&](std::exception_ptr e, base::Result<void> r) {
    result = e ? base::Result<void>(base::Fail("pairing failed")) : std::move(r);
    // The daemon ends the pairing, and its secret, when this connection closes.
    sock.close(ec);
    frames.close();
    signals.cancel();
    in->Stream().cancel(ec);
  });
  io.run();
  if (result && !*result && result->error().Is(errCancelled) && ::isatty(STDERR_FILENO) == 1)
    writeOut(STDERR_FILENO, "\n");  // past the ^C the terminal echoed
  return result ? std::move(*result) : base::Fail("pairing failed");
}

}  // namespace vorn::cli
