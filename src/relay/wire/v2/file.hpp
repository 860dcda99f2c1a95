#pragma once

// The plaintexts of a file sent from a phone into a tab (docs/relay-protocol.md, "Files sent into a
// tab"). Pure: no I/O.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "relay/wire/v2/wire.hpp"

namespace vorn::relay::v2 {

inline constexpr std::size_t DigestSize = 32;
inline constexpr std::size_t FileHeaderLen = 4 + 8 + DigestSize;  // 44, then the name
inline constexpr std::size_t ChunkHeaderLen = 4 + 8;              // 12, then the bytes
// The most of a file one CHUNK carries: a phone's message, less envelope, frame header, tag and the
// chunk's own header.
inline constexpr std::size_t MaxChunkBytes = 32768 - EnvelopeLen - FrameHeaderLen - 16 - ChunkHeaderLen;

using Digest = std::array<std::uint8_t, DigestSize>;

struct FileStart {
  std::uint32_t Transfer = 0;
  std::uint64_t Size = 0;
  Digest SHA256{};
  std::string Name;  // as the phone sent it: unchecked
};
struct FileChunk {
  std::uint32_t Transfer = 0;
  std::uint64_t Offset = 0;
  base::ByteView Bytes;  // into the plaintext
};
struct FileReceived {
  std::uint32_t Transfer = 0;
  std::uint64_t Received = 0;
  std::uint32_t Window = 0;
};
struct FileSaved {
  std::uint32_t Transfer = 0;
  std::string JSON;
};

// Phone to agent; nothing when the plaintext is shorter than the layout (the frame is dropped).
std::optional<FileStart> ReadFileStart(base::ByteView plain);
std::optional<FileChunk> ReadFileChunk(base::ByteView plain);
std::optional<std::uint32_t> ReadTransfer(base::ByteView plain);  // SENT and CANCEL
base::Bytes FileStartPlain(const FileStart& f);
base::Bytes FileChunkPlain(std::uint32_t transfer, std::uint64_t offset, base::ByteView bytes);
base::Bytes TransferPlain(std::uint32_t transfer);

// Agent to phone.
base::Bytes FileReceivedPlain(const FileReceived& r);
base::Bytes FileSavedPlain(std::uint32_t transfer, std::string_view json);
std::optional<FileReceived> ReadFileReceived(base::ByteView plain);
std::optional<FileSaved> ReadFileSaved(base::ByteView plain);

}  // namespace vorn::relay::v2
