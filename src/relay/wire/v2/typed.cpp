/*
 * Writes and reads typed bytes and their receipts, which share one start: the stream in bytes 0 to
 * 7, the sequence in bytes 8 to 15. Receipts end there.
 */
#include "relay/wire/v2/typed.hpp"

namespace vorn::relay::v2 {

std::optional<Typed> ReadTyped(base::ByteView plain) {
  // A plaintext of exactly 16 bytes passes and yields empty Bytes, a view into the caller's
  // buffer.
  if (plain.size() < TypedHeaderLen) return std::nullopt;
  return Typed{base::GetU64(plain.data()), base::GetU64(plain.data() + 8), plain.subspan(TypedHeaderLen)};
}

base::Bytes TypedPlain(std::uint64_t stream, std::uint64_t sequence, base::ByteView bytes) {
  base::Bytes out;
  out.reserve(TypedHeaderLen + bytes.size());
  base::PutU64(out, stream);
  base::PutU64(out, sequence);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<Receipt> ReadReceipt(base::ByteView plain) {
  if (plain.size() < ReceiptLen) return std::nullopt;
  return Receipt{base::GetU64(plain.data()), base::GetU64(plain.data() + 8)};
}

base::Bytes ReceiptPlain(std::uint64_t stream, std::uint64_t sequence) {
  base::Bytes out;
  base::PutU64(out, stream);
  base::PutU64(out, sequence);
  return out;
}

}  // namespace vorn::relay::v2
