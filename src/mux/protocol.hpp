#pragma once

// The local protocol between the daemon and the front end: frames of a one-byte type, a big-endian
// 32-bit length and the payload; control messages as JSON, output and keystrokes as raw bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace vorn::mux {

inline constexpr std::uint16_t ProtocolVersion = 1;
inline constexpr std::size_t MaxFramePayload = 1048576;
inline constexpr std::size_t FrameHeaderSize = 5;

enum FrameType : std::uint8_t {
  FrameHello = 0x01,
  FrameWelcome = 0x02,
  FrameOutput = 0x10,
  FrameInput = 0x11,
  FrameResize = 0x12,
  // A client whose terminal the daemon took: it is ready (its attached line written, raw mode on), and
  // later asks the daemon to let the terminal go.
  FrameStart = 0x13,
  FrameRelease = 0x14,
  FrameSessionList = 0x21,
  FrameEnded = 0x30,
  // To a client whose terminal the daemon writes: the bytes that put the terminal back from what was
  // written to it so far (sent when they change), and, last, that the daemon no longer touches it.
  FrameModes = 0x31,
  FrameReleased = 0x32,
  FramePair = 0x40,  // a pairing's messages, JSON, both ways (relay/pair.hpp)
  FrameError = 0x7F,
};

// Why a tab wants the user (mux/attention.hpp), as the wire carries it: Kind by its name, At in whole
// seconds since the Unix epoch, Text ready to show.
struct AttentionInfo {
  std::string Kind;
  std::int64_t At = 0;
  std::string Text;
  bool operator==(const AttentionInfo&) const = default;
};

// Description of one session, shared by the list reply, the welcome, the session commands and the
// relay announce. Times are whole seconds since the Unix epoch.
struct SessionInfo {
  std::string ID;
  std::string Name;
  std::string Shell;
  std::string Cwd;
  std::int64_t CreatedAt = 0;
  std::int64_t LastActive = 0;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::optional<AttentionInfo> Attention{};
  std::uint32_t Clients = 0;  // attached local terminals
  std::uint32_t Phones = 0;   // phones showing the tab
  // Who sizes the tab: "terminal" or "phone"; empty while nobody does. Not on the local wire.
  std::string SizedBy{};
  // A tab whose shell exited, kept listed for a while with the shell's exit status (a signal that
  // killed it counts as 128 plus its number, as shells report it).
  bool Ended = false;
  std::optional<int> ExitStatus{};
};

// First frame of every connection. Empty strings and zero sizes are left out when written.
struct Hello {
  std::uint16_t ProtoVersion = 0;
  std::string Role;  // "list", "kill", "rename", "attach", "create", or one of Daemon::ExtraRoles
  std::string SessionID;
  std::string Ref;
  std::string Name;
  std::string Shell;
  std::string Cwd;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  // An attach or create whose hello carries the client's terminal (its input and output descriptors,
  // passed with the frame), for the daemon to read and write itself. A daemon that does not know the
  // key ignores it and the descriptors.
  bool Terminal = false;
  // A list that wants the tabs that ended recently too.
  bool Ended = false;
  // The client's terminal is inside tmux, which swallows a program's notifications unless they come
  // wrapped for passthrough.
  bool Tmux = false;
  // A pair hello for a phone that may watch the tabs but not type into, resize, make or close them.
  bool WatchOnly = false;
};

struct Welcome {
  SessionInfo Session;
  bool Terminal = false;  // the daemon took the terminal and waits for FrameStart
};

struct Frame {
  std::uint8_t Type = 0;
  base::Bytes Payload;
};

// Encoding. Keys in the fixed order; compact JSON with no line end.
std::string EncodeHello(const Hello& h);
std::string EncodeWelcome(const Welcome& w);
std::string EncodeSessionList(const std::vector<SessionInfo>& list);
// The error object: {"code":...,"message":...}, keys sorted.
std::string EncodeError(const std::string& code, const std::string& message);
base::Bytes EncodeResize(std::uint16_t cols, std::uint16_t rows);

// Decoding. Unknown keys are ignored; a number that does not fit its field is an error, whose message
// is the JSON decoder's description of the fault.
base::Result<Hello> DecodeHello(base::ByteView payload);
base::Result<Welcome> DecodeWelcome(base::ByteView payload);
base::Result<std::vector<SessionInfo>> DecodeSessionList(base::ByteView payload);
// Columns and rows of a resize payload; nothing unless it is exactly 4 bytes.
std::optional<std::pair<std::uint16_t, std::uint16_t>> DecodeResize(base::ByteView payload);

// "daemon error [code]: message", or "daemon error: <payload>" when the payload is not the error object.
base::Error decodeError(std::uint8_t type, base::ByteView payload);

// The 5-byte header of a frame with a payload of n bytes.
std::array<std::uint8_t, FrameHeaderSize> FrameHeader(std::uint8_t type, std::size_t n);
// Parses a header: the payload length, or "frame payload too large: %d > %d".
base::Result<std::size_t> ParseFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> header);

// Blocking I/O for the front end. WriteFrame refuses an oversized payload before writing anything;
// ReadFrame returns ErrEOF when the stream ends before the first byte, ErrUnexpectedEOF after.
base::Result<void> WriteFrame(int fd, std::uint8_t type, base::ByteView payload);
base::Result<Frame> ReadFrame(base::Reader& r);
// WriteFrame with descriptors passed alongside (SCM_RIGHTS), as a hello that offers its terminal does.
inline constexpr std::size_t MaxPassedFds = 2;
base::Result<void> WriteFrameWithFds(int sock, std::uint8_t type, base::ByteView payload,
                                     std::span<const int> fds);

// Writes the error object as one FrameError; a failed write is ignored (the connection closes anyway).
void errorFrame(int fd, const std::string& code, const std::string& message);

}  // namespace vorn::mux
