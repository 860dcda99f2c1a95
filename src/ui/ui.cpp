#include "ui/ui.hpp"

#include <unistd.h>

#include "base/io.hpp"
#include "base/quote.hpp"

namespace vorn::ui {

void WriteLine(std::string_view line) {
  // Lines carry names, paths and messages from data: whatever slipped through unescaped is shown, never
  // obeyed by the terminal. Tabs and line ends are the message's own layout.
  std::string out = base::EscapeLines(line);
  out += '\n';
  (void)base::WriteAll(STDERR_FILENO, base::AsBytes(out));  // a failed write is ignored
}

base::Error NotImplemented(std::string_view name) {
  return base::Error(fmt::format("{}: not implemented yet", name));
}

}  // namespace vorn::ui
