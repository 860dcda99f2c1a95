#include "fuzz/entries.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/io.hpp"
#include "mux/protocol.hpp"

namespace vorn::fuzz {
namespace {

class MemReader : public base::Reader {
 public:
  explicit MemReader(base::ByteView data) : data_(data) {}
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    if (data_.empty()) return base::Fail(base::ErrEOF);
    // Short reads on purpose, so the frame reader's reassembly is exercised too.
    std::size_t n = std::min({buf.size(), data_.size(), std::size_t{7}});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  base::ByteView data_;
};

}  // namespace

void Frame(base::ByteView data) {
  MemReader r(data);
  for (;;) {
    auto f = mux::ReadFrame(r);
    if (!f) return;
    const auto& p = f->Payload;
    // Each payload goes to the decoder its type selects, as the client reads it; the error decoder,
    // which reads anything, takes the types that have none here as well.
    switch (f->Type) {
      case mux::FrameHello: {
        auto h = mux::DecodeHello(p);
        if (h) (void)mux::DecodeHello(base::AsBytes(mux::EncodeHello(*h)));
        break;
      }
      case mux::FrameWelcome: {
        auto w = mux::DecodeWelcome(p);
        if (w) (void)mux::DecodeWelcome(base::AsBytes(mux::EncodeWelcome(*w)));
        break;
      }
      case mux::FrameSessionList: {
        auto l = mux::DecodeSessionList(p);
        if (l) (void)mux::DecodeSessionList(base::AsBytes(mux::EncodeSessionList(*l)));
        break;
      }
      case mux::FrameResize:
        (void)mux::DecodeResize(p);
        break;
      default:
        (void)mux::decodeError(f->Type, p);
        break;
    }
  }
}

}  // namespace vorn::fuzz
