#include "fuzz/entries.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include <cstdlib>

#include "mux/modes.hpp"

namespace vorn::fuzz {

void Modes(base::ByteView data) {
  if (data.empty()) return;
  const std::size_t step = data[0] % 7 + 1;
  const base::ByteView rest = data.subspan(1);
  mux::ModeTracker whole, cut;
  whole.Feed(rest);
  for (std::size_t off = 0; off < rest.size(); off += step) cut.Feed(rest.subspan(off, std::min(step, rest.size() - off)));
  if (!(whole.Modes() == cut.Modes()) || whole.Clean() != cut.Clean()) std::abort();
  // Restoring, as a detaching client does: a sequence cut short is cancelled first.
  mux::ModeTracker back = whole;
  back.Feed(base::AsBytes("\x18"));
  back.Feed(base::AsBytes(mux::ModeChange(back.Modes(), mux::TermModes{})));
  if (!(back.Modes() == mux::TermModes{})) std::abort();
  // Setting, as an attach's replay starts (attributes are never set).
  mux::ModeTracker set;
  set.Feed(base::AsBytes(mux::ModeChange(mux::TermModes{}, whole.Modes())));
  mux::TermModes want = whole.Modes();
  want.Attrs = false;
  if (!(set.Modes() == want)) std::abort();
  mux::ModeTracker clean;
  if (clean.FeedToClean(rest) > rest.size() || mux::Utf8Boundary(rest) > rest.size()) std::abort();
}

}  // namespace vorn::fuzz
