#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn::cli {

// tableWriter lines up tab-separated cells in columns, as an elastic tabstop writer does with minimum
// width 0, padding 2 and blanks: each tab-terminated cell is padded to the width of the widest cell of
// its column block plus 2, counting code points; the text after a line's last tab is left as it is.
// Nothing is written before Flush.
class tableWriter {
 public:
  explicit tableWriter(int fd) : fd_(fd) {}
  void Write(std::string_view text) { buf_.append(text); }
  base::Result<void> Flush();
  // The formatted text of everything written so far.
  std::string Format() const;

 private:
  int fd_;
  std::string buf_;
};

}  // namespace vorn::cli
