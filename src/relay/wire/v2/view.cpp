/*
 * Encodes and decodes what a phone and an agent say about the tab on show, and decides how the
 * agent resumes drawing it. Positions are offsets into the tab's output, so a phone's offset can
 * be compared with the range still held and with what was sent. Grants read here feed the send
 * window, which limits the output in flight.
 */
#include "relay/wire/v2/view.hpp"

#include <algorithm>

namespace vorn::relay::v2 {

namespace {

// Returns an empty buffer with the room reserved. The callers append, so the order of their calls
// is the layout.
base::Bytes withHeader(std::size_t header, std::size_t body) {
  base::Bytes out;
  out.reserve(header + body);
  return out;
}

}  // namespace

std::optional<std::uint64_t> ReadView(base::ByteView plain) {
  if (plain.size() < 8) return std::nullopt;
  return base::GetU64(plain.data());
}

std::optional<Grant> ReadGrant(base::ByteView plain) {
  if (plain.size() < 12) return std::nullopt;
  const std::uint8_t* p = plain.data() + 8;
  return Grant{base::GetU64(plain.data()),
               std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]};
}

std::optional<std::uint64_t> ReadOlder(base::ByteView plain) { return ReadView(plain); }

base::Bytes ViewPlain(std::uint64_t from) {
  base::Bytes out;
  base::PutU64(out, from);
  return out;
}

base::Bytes GrantPlain(std::uint64_t drawn, std::uint32_t window) {
  base::Bytes out;
  base::PutU64(out, drawn);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
  return out;
}

base::Bytes OlderPlain(std::uint64_t before) { return ViewPlain(before); }

base::Bytes OutputPlain(std::uint64_t offset, base::ByteView bytes) {
  auto out = withHeader(OutputHeaderLen, bytes.size());
  base::PutU64(out, offset);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

base::Bytes ScreenPlain(std::uint8_t flags, std::uint64_t start, std::uint64_t end, base::ByteView bytes) {
  auto out = withHeader(ScreenHeaderLen, bytes.size());
  out.push_back(flags);
  base::PutU64(out, start);
  base::PutU64(out, end);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

base::Bytes HistoryPlain(std::uint64_t start, std::uint64_t end, base::ByteView bytes) {
  auto out = withHeader(HistoryHeaderLen, bytes.size());
  base::PutU64(out, start);
  base::PutU64(out, end);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<Drawn> ReadOutput(base::ByteView plain) {
  if (plain.size() < OutputHeaderLen) return std::nullopt;
  Drawn d;
  d.Start = base::GetU64(plain.data());
  d.Bytes = plain.subspan(OutputHeaderLen);
  // OUTPUT carries no end on the wire, so it is worked out: offset 100 with 20 bytes ends at 120.
  d.End = d.Start + d.Bytes.size();
  return d;
}

std::optional<Drawn> ReadScreen(base::ByteView plain) {
  if (plain.size() < ScreenHeaderLen) return std::nullopt;
  // The flags byte comes first, which puts the offsets at 1 and 9 and the drawing at 17.
  return Drawn{plain[0], base::GetU64(plain.data() + 1), base::GetU64(plain.data() + 9),
               plain.subspan(ScreenHeaderLen)};
}

std::optional<Drawn> ReadHistory(base::ByteView plain) {
  if (plain.size() < HistoryHeaderLen) return std::nullopt;
  return Drawn{0, base::GetU64(plain.data()), base::GetU64(plain.data() + 8),
               plain.subspan(HistoryHeaderLen)};
}

// With [100, 1000) held and a catchUp of 500, from 50 gets a screen with both flags, 400 is 600
// behind and gets ScreenSkipped, and 500 resumes as output. The range check must precede the
// subtraction, which would wrap for a from past end. ViewNothing goes first, or it would count as
// an offset not held.
Resume PlanResume(std::uint64_t from, std::uint64_t begin, std::uint64_t end, std::uint64_t catchUp) {
  if (from == ViewNothing) return {true, 0, 0};
  if (from < begin || from > end) return {true, ScreenSkipped | ScreenNotHeld, 0};
  if (end - from > catchUp) return {true, ScreenSkipped, 0};
  return {false, 0, from};
}

void SendWindow::Take(const Grant& g) {
  // A late grant cannot move drawn_ back, and it never passes sent_, so InFlight cannot wrap. With
  // 1000 sent and 600 drawn, a grant of 5000 gives 1000 and one of 400 leaves 600.
  drawn_ = std::max(drawn_, std::min(g.Drawn, sent_));
  // A smaller window may put the limit below sent_. Left is then 0, and Room waits until
  // everything sent is drawn.
  limit_ = drawn_ + g.Window;
}

}  // namespace vorn::relay::v2
