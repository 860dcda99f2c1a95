/*
 * Turns the records that the daemon and the front end exchange into frames and back. The JSON
 * encoders write their text through dump; the decoders parse, check the shape, and fill a
 * default-constructed record through the field readers, so a key left out comes back as the
 * field's default. Framing puts the type and length ahead of the payload and holds that length to
 * MaxFramePayload both when writing and when reading. What one call to the kernel did not take is
 * finished by writeGathered. No state is kept between calls, so writers sharing a descriptor must
 * take turns, or their frames can interleave.
 */
#include "mux/protocol.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/quote.hpp"

namespace vorn::mux {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 in a text (a name typed by the user, say) becomes U+FFFD rather than an exception.
template <class J>
std::string dump(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

base::Error frameTooLarge(std::uint64_t n) {
  return base::Error(fmt::format("frame payload too large: {} > {}", n, MaxFramePayload));
}

// The ordered object keeps the keys in the order of these assignments, so moving a line changes
// the bytes on the wire. The fields behind an if are left out at their default, which
// sessionInfoFrom restores. SizedBy is neither written here nor read there.
ordered_json sessionInfoJSON(const SessionInfo& s) {
  ordered_json j = ordered_json::object();
  j["id"] = s.ID;
  j["name"] = s.Name;
  j["shell"] = s.Shell;
  j["cwd"] = s.Cwd;
  j["createdAt"] = s.CreatedAt;
  j["lastActive"] = s.LastActive;
  j["cols"] = s.Cols;
  j["rows"] = s.Rows;
  if (s.Attention)
    j["attention"] = {{"kind", s.Attention->Kind}, {"at", s.Attention->At}, {"text", s.Attention->Text}};
  if (s.Clients != 0) j["clients"] = s.Clients;
  if (s.Phones != 0) j["phones"] = s.Phones;
  if (s.Ended) j["ended"] = true;
  if (s.ExitStatus) j["exitStatus"] = *s.ExitStatus;
  return j;
}

// Field readers: an absent key or null keeps the zero value; a value of the wrong kind, or a number
// that does not fit, fails with a message naming the field.
const char* kindName(const json& v) {
  if (v.is_number_float()) return "number";
  return v.type_name();
}

base::Result<void> getString(const json& obj, const char* record, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string())
    return base::Fail(fmt::format("json: cannot decode {} {} into {}.{} of type string", kindName(*it),
                                  it->dump(), record, key));
  out = it->get<std::string>();
  return {};
}

// The parser stores a non-negative integer as unsigned and a negative one as signed, hence the two
// branches. For a uint16 field, 65535 is taken and 65536 fails in the first; -1 reaches the second
// and fails against the minimum of 0. The field is assigned only after its range check, so a
// failure leaves out as it was.
template <class Int>
base::Result<void> getInt(const json& obj, const char* record, const char* key, const char* typeName,
                          Int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  auto fail = [&] {
    return base::Fail(fmt::format("json: cannot decode {} {} into {}.{} of type {}", kindName(*it),
                                  it->dump(), record, key, typeName));
  };
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return fail();
    out = static_cast<Int>(v);
    return {};
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return fail();
    // The v > 0 test must come first: a negative v cast to unsigned becomes a huge number, and a
    // valid -5 for an int64 field would be refused as too large.
    if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return fail();
    out = static_cast<Int>(v);
    return {};
  }
  return fail();  // floats (even 1.0), strings, objects
}

base::Result<void> getBool(const json& obj, const char* record, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean())
    return base::Fail(fmt::format("json: cannot decode {} {} into {}.{} of type bool", kindName(*it),
                                  it->dump(), record, key));
  out = it->get<bool>();
  return {};
}

base::Result<json> parse(base::ByteView payload) { return base::ParseJSON(payload.begin(), payload.end()); }

// The decoders call this before any field reader, because find on a JSON value that is not an
// object just returns end(). Without the check an array or a number would decode as a record with
// every field at its default.
base::Result<void> needObject(const json& j, const char* record) {
  if (j.is_object()) return {};
  return base::Fail(fmt::format("json: cannot decode {} into {}", kindName(j), record));
}

base::Result<SessionInfo> sessionInfoFrom(const json& j) {
  SessionInfo s;
  if (auto r = needObject(j, "SessionInfo"); !r) return base::Fail(r.error());
  const char* rec = "SessionInfo";
  // The braces run every reader, in the order written, before the loop looks at the first result.
  // The error returned is therefore that of the earliest bad field in this list, and the partly
  // filled s is dropped.
  for (auto r :
       {getString(j, rec, "id", s.ID), getString(j, rec, "name", s.Name), getString(j, rec, "shell", s.Shell),
        getString(j, rec, "cwd", s.Cwd), getInt(j, rec, "createdAt", "int64", s.CreatedAt),
        getInt(j, rec, "lastActive", "int64", s.LastActive), getInt(j, rec, "cols", "uint16", s.Cols),
        getInt(j, rec, "rows", "uint16", s.Rows), getInt(j, rec, "clients", "uint32", s.Clients),
        getInt(j, rec, "phones", "uint32", s.Phones), getBool(j, rec, "ended", s.Ended)})
    if (!r) return base::Fail(r.error());
  // Read through a local so that the optional is set only when the key is present: an exit status
  // of 0 stays distinct from no status at all.
  if (auto it = j.find("exitStatus"); it != j.end() && !it->is_null()) {
    int status = 0;
    if (auto r = getInt(j, rec, "exitStatus", "int", status); !r) return base::Fail(r.error());
    s.ExitStatus = status;
  }
  if (auto it = j.find("attention"); it != j.end() && !it->is_null()) {
    if (auto r = needObject(*it, "AttentionInfo"); !r) return base::Fail(r.error());
    AttentionInfo a;
    const char* arec = "AttentionInfo";
    for (auto r : {getString(*it, arec, "kind", a.Kind), getInt(*it, arec, "at", "int64", a.At),
                   getString(*it, arec, "text", a.Text)})
      if (!r) return base::Fail(r.error());
    s.Attention = std::move(a);
  }
  return s;
}

// One gathered write of header and payload, retried where the kernel took only part of it. On a
// socket, a peer that went away is an error and not a SIGPIPE.
base::Result<void> writeGathered(int fd, std::span<const std::uint8_t> head, base::ByteView body) {
  // The casts are there only because iovec has no const form; sending reads these buffers and does
  // not write to them. The partial-write step below moves the pointers in iov, not the data.
  iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                  {const_cast<std::uint8_t*>(body.data()), body.size()}};
  iovec* cur = iov;
  int count = body.empty() ? 1 : 2;
  bool socket = true;
  while (count > 0) {
    ssize_t n;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      // A pipe or a file refuses sendmsg before any byte is written, so starting again with writev
      // repeats nothing. The switch is made once and holds for the rest of the call.
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd, cur, count);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write"));
    }
    auto left = static_cast<std::size_t>(n);
    // Entries that went out whole are stepped over, then the first unfinished one is trimmed. With
    // a 5-byte header and a 100-byte payload, a write of 30 uses up the header, leaves 25, and
    // moves the payload's start on by 25 with 75 still to send. The >= also passes over an empty
    // head, which WriteFrameWithFds hands in when only payload remains.
    while (count > 0 && left >= cur->iov_len) {
      left -= cur->iov_len;
      ++cur;
      --count;
    }
    if (count > 0) {
      cur->iov_base = static_cast<std::uint8_t*>(cur->iov_base) + left;
      cur->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

// The version and the role are written even when zero or empty; every other field is left out at
// its default, which DecodeHello gives back for a missing key.
std::string EncodeHello(const Hello& h) {
  ordered_json j = ordered_json::object();
  j["protoVersion"] = h.ProtoVersion;
  j["role"] = h.Role;
  if (!h.SessionID.empty()) j["sessionId"] = h.SessionID;
  if (!h.Ref.empty()) j["ref"] = h.Ref;
  if (!h.Name.empty()) j["name"] = h.Name;
  if (!h.Shell.empty()) j["shell"] = h.Shell;
  if (!h.Cwd.empty()) j["cwd"] = h.Cwd;
  if (h.Cols != 0) j["cols"] = h.Cols;
  if (h.Rows != 0) j["rows"] = h.Rows;
  if (h.Terminal) j["terminal"] = true;
  if (h.Ended) j["ended"] = true;
  if (h.Tmux) j["tmux"] = true;
  if (h.WatchOnly) j["watchOnly"] = true;
  return dump(j);
}

std::string EncodeWelcome(const Welcome& w) {
  ordered_json j = ordered_json::object();
  j["session"] = sessionInfoJSON(w.Session);
  if (w.Terminal) j["terminal"] = true;
  return dump(j);
}

std::string EncodeSessionList(const std::vector<SessionInfo>& list) {
  ordered_json j = ordered_json::array();
  for (const auto& s : list) j.push_back(sessionInfoJSON(s));
  return dump(j);
}

std::string EncodeError(const std::string& code, const std::string& message) {
  json j = json::object();  // keys sorted: "code" before "message"
  j["code"] = code;
  j["message"] = message;
  return dump(j);
}

// High byte first, columns before rows: 300 by 80 becomes 01 2C 00 50 in hex.
base::Bytes EncodeResize(std::uint16_t cols, std::uint16_t rows) {
  return {static_cast<std::uint8_t>(cols >> 8), static_cast<std::uint8_t>(cols),
          static_cast<std::uint8_t>(rows >> 8), static_cast<std::uint8_t>(rows)};
}

// A payload of JSON null is an error here, unlike in DecodeSessionList. ProtoVersion is handed
// back as sent, without being compared to ProtocolVersion.
base::Result<Hello> DecodeHello(base::ByteView payload) {
  auto j = parse(payload);
  if (!j) return base::Fail(j.error());
  if (auto r = needObject(*j, "Hello"); !r) return base::Fail(r.error());
  Hello h;
  const char* rec = "Hello";
  for (auto r : {getInt(*j, rec, "protoVersion", "uint16", h.ProtoVersion),
                 getString(*j, rec, "role", h.Role), getString(*j, rec, "sessionId", h.SessionID),
                 getString(*j, rec, "ref", h.Ref), getString(*j, rec, "name", h.Name),
                 getString(*j, rec, "shell", h.Shell), getString(*j, rec, "cwd", h.Cwd),
                 getInt(*j, rec, "cols", "uint16", h.Cols), getInt(*j, rec, "rows", "uint16", h.Rows),
                 getBool(*j, rec, "terminal", h.Terminal), getBool(*j, rec, "ended", h.Ended),
                 getBool(*j, rec, "tmux", h.Tmux), getBool(*j, rec, "watchOnly", h.WatchOnly)})
    if (!r) return base::Fail(r.error());
  return h;
}

base::Result<Welcome> DecodeWelcome(base::ByteView payload) {
  auto j = parse(payload);
  if (!j) return base::Fail(j.error());
  if (auto r = needObject(*j, "Welcome"); !r) return base::Fail(r.error());
  Welcome w;
  if (auto r = getBool(*j, "Welcome", "terminal", w.Terminal); !r) return base::Fail(r.error());
  auto it = j->find("session");
  // A missing or null session is no error: the welcome keeps the Terminal flag already read and a
  // default SessionInfo, so its ID is empty.
  if (it == j->end() || it->is_null()) return w;
  auto s = sessionInfoFrom(*it);
  if (!s) return base::Fail(s.error());
  w.Session = std::move(*s);
  return w;
}

base::Result<std::vector<SessionInfo>> DecodeSessionList(base::ByteView payload) {
  auto j = parse(payload);
  if (!j) return base::Fail(j.error());
  std::vector<SessionInfo> list;
  // JSON null counts as an empty list. In a real array one bad item fails the whole decode, and no
  // partial list is returned.
  if (j->is_null()) return list;
  if (!j->is_array())
    return base::Fail(fmt::format("json: cannot decode {} into []SessionInfo", kindName(*j)));
  for (const auto& item : *j) {
    auto s = sessionInfoFrom(item);
    if (!s) return base::Fail(s.error());
    list.push_back(std::move(*s));
  }
  return list;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> DecodeResize(base::ByteView p) {
  if (p.size() != 4) return std::nullopt;
  return std::pair{static_cast<std::uint16_t>(p[0] << 8 | p[1]),
                   static_cast<std::uint16_t>(p[2] << 8 | p[3])};
}

base::Error decodeError(std::uint8_t, base::ByteView payload) {
  auto j = parse(payload);
  std::string code, message;
  // Null has to be caught before needObject, which would refuse it and send it to the raw payload
  // form. An object lacking both keys ends in the same text as null, since getString leaves the
  // strings empty.
  if (j && j->is_null()) return base::Error("daemon error []: ");
  if (!j || !needObject(*j, "error") || !getString(*j, "error", "code", code) ||
      !getString(*j, "error", "message", message))
    return base::Error(fmt::format("daemon error: {}", base::Escape(base::AsText(payload))));
  // What the daemon says may hold a name or path as it was given: shown, never obeyed by a terminal.
  return base::Error(fmt::format("daemon error [{}]: {}", base::Escape(code), base::Escape(message)));
}

// Only the low 32 bits of n are kept, so the writers check it against MaxFramePayload first. Type
// 0x10 with 300 bytes gives 10 00 00 01 2C in hex.
std::array<std::uint8_t, FrameHeaderSize> FrameHeader(std::uint8_t type, std::size_t n) {
  return {type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

base::Result<std::size_t> ParseFrameHeader(std::span<const std::uint8_t, FrameHeaderSize> h) {
  // Each byte is widened to 32 unsigned bits before its shift; as a plain int, a first byte of
  // 0x80 or more would be shifted into the sign bit. A length equal to MaxFramePayload passes, and
  // one byte more is refused.
  std::uint32_t n = std::uint32_t{h[1]} << 24 | std::uint32_t{h[2]} << 16 | std::uint32_t{h[3]} << 8 | h[4];
  if (n > MaxFramePayload) return base::Fail(frameTooLarge(n));
  return static_cast<std::size_t>(n);
}

base::Result<void> WriteFrame(int fd, std::uint8_t type, base::ByteView payload) {
  if (payload.size() > MaxFramePayload) return base::Fail(frameTooLarge(payload.size()));
  auto head = FrameHeader(type, payload.size());
  return writeGathered(fd, head, payload);
}

base::Result<void> WriteFrameWithFds(int sock, std::uint8_t type, base::ByteView payload,
                                     std::span<const int> fds) {
  if (payload.size() > MaxFramePayload) return base::Fail(frameTooLarge(payload.size()));
  // With no descriptors, or more than MaxPassedFds, the frame goes out without any. This also
  // bounds the memcpy below, as control has room for MaxPassedFds of them.
  if (fds.empty() || fds.size() > MaxPassedFds) return WriteFrame(sock, type, payload);
  auto head = FrameHeader(type, payload.size());
  // The descriptors travel with the header's first byte; whatever the socket did not take goes after.
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  // A plain char array need not be aligned for the cmsghdr that is written into it, hence the
  // alignas.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxPassedFds)] = {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = payload.empty() ? 1 : 2;
  msg.msg_control = control;
  // CMSG_SPACE counts the padding after the data and sizes the buffer, while CMSG_LEN below leaves
  // it out. The receiver works out the number of descriptors from cmsg_len, so the two must not be
  // swapped.
  msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  ssize_t n;
  do n = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::Fail(base::Error::FromErrno(errno));
  // The rest is sent without the control data, so the descriptors are passed only once. For a
  // 5-byte header and a 100-byte payload, 40 bytes sent leave the payload from offset 35; 3 bytes
  // sent leave 2 header bytes and the whole payload.
  const auto sent = static_cast<std::size_t>(n);
  if (sent == head.size() + payload.size()) return {};
  if (sent >= head.size()) return writeGathered(sock, {}, payload.subspan(sent - head.size()));
  return writeGathered(sock, std::span<const std::uint8_t>(head).subspan(sent), payload);
}

base::Result<Frame> ReadFrame(base::Reader& r) {
  std::array<std::uint8_t, FrameHeaderSize> head;
  if (auto ok = base::ReadFull(r, head); !ok) return base::Fail(ok.error());
  auto n = ParseFrameHeader(head);
  if (!n) return base::Fail(n.error());  // the payload stays unread: the caller closes the stream
  // Room grows with what arrives (at most twice that), never on the header's word alone, as the daemon's
  // reader's does.
  constexpr std::size_t firstStep = 4096;
  // A length of 0 skips the loop, and the frame is returned with an empty payload.
  Frame f{head[0], {}};
  for (std::size_t got = 0; got < *n;) {
    // The total doubles after the first step and is capped at the announced length: a payload of
    // 20000 bytes is read up to 4096, 8192, 16384 and then 20000. Each size is reached only once
    // the bytes before it have arrived.
    const std::size_t next = std::min(*n, got + std::max(got, firstStep));
    f.Payload.resize(next);
    if (auto ok = base::ReadFull(r, std::span(f.Payload).subspan(got)); !ok)
      return base::Fail(got > 0 && ok.error().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : ok.error());
    got = next;
  }
  return f;
}

// The string made by EncodeError lives until the end of the full expression, so it outlasts the
// write that reads from it.
void errorFrame(int fd, const std::string& code, const std::string& message) {
  (void)WriteFrame(fd, FrameError, base::AsBytes(EncodeError(code, message)));
}

}  // namespace vorn::mux
