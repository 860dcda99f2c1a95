#pragma once

// The plaintexts of typing with receipts (docs/relay-protocol.md, "Typing exactly once"). Pure.

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"
#include "relay/wire/v2/wire.hpp"

namespace vorn::relay::v2 {

// TYPED: nothing when the plaintext is shorter than its header (the frame is dropped).
struct Typed {
  std::uint64_t Stream = 0, Sequence = 0;
  base::ByteView Bytes;  // into the plaintext
};
std::optional<Typed> ReadTyped(base::ByteView plain);
base::Bytes TypedPlain(std::uint64_t stream, std::uint64_t sequence, base::ByteView bytes);

// RECEIPT.
struct Receipt {
  std::uint64_t Stream = 0, Sequence = 0;
};
std::optional<Receipt> ReadReceipt(base::ByteView plain);
base::Bytes ReceiptPlain(std::uint64_t stream, std::uint64_t sequence);

}  // namespace vorn::relay::v2
