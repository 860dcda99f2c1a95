/*
 * Converts the messages of a file transfer between structs and plaintext bytes. Numbers sit at
 * fixed offsets, most significant byte first, and whatever variable part a message has (name, file
 * bytes or JSON) comes last and takes the rest, so it carries no length of its own. Each reader
 * checks the fixed length before it touches a byte, and each writer sizes its buffer first and
 * then fills it in place.
 */
#include "relay/wire/v2/file.hpp"

#include <algorithm>

namespace vorn::relay::v2 {

namespace {

// Fields are written in place into a plaintext made at its full length.
void putU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

void putU64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (7 - i)));
}

std::uint32_t getU32(const std::uint8_t* p) {
  // Each byte is widened before the shift, because a plain int would overflow for a first byte of
  // 0x80 or more. Bytes 00 01 02 03 give 66051.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::optional<FileStart> ReadFileStart(base::ByteView plain) {
  if (plain.size() < FileHeaderLen) return std::nullopt;
  FileStart f;
  f.Transfer = getU32(plain.data());
  f.Size = base::GetU64(plain.data() + 4);
  // The digest starts at 12, after the 4-byte transfer and the 8-byte size, and ends at 44, where
  // the name begins.
  std::copy_n(plain.data() + 12, DigestSize, f.SHA256.begin());
  f.Name.assign(plain.begin() + FileHeaderLen, plain.end());
  return f;
}

std::optional<FileChunk> ReadFileChunk(base::ByteView plain) {
  if (plain.size() < ChunkHeaderLen) return std::nullopt;
  // Exactly 12 bytes is a valid chunk with no file bytes. The view lives only as long as the
  // buffer behind plain.
  return FileChunk{getU32(plain.data()), base::GetU64(plain.data() + 4), plain.subspan(ChunkHeaderLen)};
}

std::optional<std::uint32_t> ReadTransfer(base::ByteView plain) {
  if (plain.size() < 4) return std::nullopt;
  return getU32(plain.data());
}

base::Bytes FileStartPlain(const FileStart& f) {
  base::Bytes out(FileHeaderLen + f.Name.size());
  putU32(out.data(), f.Transfer);
  putU64(out.data() + 4, f.Size);
  std::copy(f.SHA256.begin(), f.SHA256.end(), out.begin() + 12);
  std::copy(f.Name.begin(), f.Name.end(), out.begin() + FileHeaderLen);
  return out;
}

base::Bytes FileChunkPlain(std::uint32_t transfer, std::uint64_t offset, base::ByteView bytes) {
  base::Bytes out(ChunkHeaderLen + bytes.size());
  putU32(out.data(), transfer);
  putU64(out.data() + 4, offset);
  std::copy(bytes.begin(), bytes.end(), out.begin() + ChunkHeaderLen);
  return out;
}

base::Bytes TransferPlain(std::uint32_t transfer) {
  base::Bytes out(4);
  putU32(out.data(), transfer);
  return out;
}

base::Bytes FileReceivedPlain(const FileReceived& r) {
  // 4 + 8 + 4 bytes: transfer, count, window. ReadFileReceived uses the same offsets and ignores
  // bytes after the sixteenth.
  base::Bytes out(16);
  putU32(out.data(), r.Transfer);
  putU64(out.data() + 4, r.Received);
  putU32(out.data() + 12, r.Window);
  return out;
}

base::Bytes FileSavedPlain(std::uint32_t transfer, std::string_view json) {
  base::Bytes out(4 + json.size());
  putU32(out.data(), transfer);
  std::copy(json.begin(), json.end(), out.begin() + 4);
  return out;
}

std::optional<FileReceived> ReadFileReceived(base::ByteView plain) {
  if (plain.size() < 16) return std::nullopt;
  return FileReceived{getU32(plain.data()), base::GetU64(plain.data() + 4), getU32(plain.data() + 12)};
}

std::optional<FileSaved> ReadFileSaved(base::ByteView plain) {
  if (plain.size() < 4) return std::nullopt;
  return FileSaved{getU32(plain.data()), std::string(plain.begin() + 4, plain.end())};
}

}  // namespace vorn::relay::v2
