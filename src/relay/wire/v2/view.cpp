#include "relay/wire/v2/view.hpp"

#include <algorithm>

namespace vorn::relay::v2 {

namespace {

void put64(base::Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

base::Bytes withHeader(std::size_t header, std::size_t body) {
  base::Bytes out;
  out.reserve(header + body);
  return out;
}

}  // namespace

std::optional<std::uint64_t> ReadView(base::ByteView plain) {
  if (plain.size() < 8) return std::nullopt;
  return get64(plain.data());
}

std::optional<Grant> ReadGrant(base::ByteView plain) {
  if (plain.size() < 12) return std::nullopt;
  const std::uint8_t* p = plain.data() + 8;
  return Grant{get64(plain.data()),
               std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3]};
}

std::optional<std::uint64_t> ReadOlder(base::ByteView plain) { return ReadView(plain); }

base::Bytes ViewPlain(std::uint64_t from) {
  base::Bytes out;
  put64(out, from);
  return out;
}

base::Bytes GrantPlain(std::uint64_t drawn, std::uint32_t window) {
  base::Bytes out;
  put64(out, drawn);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
  return out;
}

base::Bytes OlderPlain(std::uint64_t before) { return ViewPlain(before); }

base::Bytes OutputPlain(std::uint64_t offset, base::ByteView bytes) {
  auto out = withHeader(OutputHeaderLen, bytes.size());
  put64(out, offset);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

base::Bytes ScreenPlain(std::uint8_t flags, std::uint64_t start, std::uint64_t end, base::ByteView bytes) {
  auto out = withHeader(ScreenHeaderLen, bytes.size());
  out.push_back(flags);
  put64(out, start);
  put64(out, end);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

base::Bytes HistoryPlain(std::uint64_t start, std::uint64_t end, base::ByteView bytes) {
  auto out = withHeader(HistoryHeaderLen, bytes.size());
  put64(out, start);
  put64(out, end);
  out.insert(out.end(), bytes.begin(), bytes.end());
  return out;
}

std::optional<Drawn> ReadOutput(base::ByteView plain) {
  if (plain.size() < OutputHeaderLen) return std::nullopt;
  Drawn d;
  d.Start = get64(plain.data());
  d.Bytes = plain.subspan(OutputHeaderLen);
  d.End = d.Start + d.Bytes.size();
  return d;
}

std::optional<Drawn> ReadScreen(base::ByteView plain) {
  if (plain.size() < ScreenHeaderLen) return std::nullopt;
  return Drawn{plain[0], get64(plain.data() + 1), get64(plain.data() + 9), plain.subspan(ScreenHeaderLen)};
}

std::optional<Drawn> ReadHistory(base::ByteView plain) {
  if (plain.size() < HistoryHeaderLen) return std::nullopt;
  return Drawn{0, get64(plain.data()), get64(plain.data() + 8), plain.subspan(HistoryHeaderLen)};
}

Resume PlanResume(std::uint64_t from, std::uint64_t begin, std::uint64_t end, std::uint64_t catchUp) {
  if (from == ViewNothing) return {true, 0, 0};
  if (from < begin || from > end) return {true, ScreenSkipped | ScreenNotHeld, 0};
  if (end - from > catchUp) return {true, ScreenSkipped, 0};
  return {false, 0, from};
}

void SendWindow::Take(const Grant& g) {
  drawn_ = std::max(drawn_, std::min(g.Drawn, sent_));
  limit_ = drawn_ + g.Window;
}

}  // namespace vorn::relay::v2
