#include "ui/ui.hpp"

#include <unistd.h>

#include "base/io.hpp"

namespace vorn::ui {

void WriteLine(std::string_view line) {
  std::string out(line);
  out += '\n';
  (void)base::WriteAll(STDERR_FILENO, base::AsBytes(out));  // a failed write is ignored
}

base::Error NotImplemented(std::string_view name) { return base::Error(fmt::format("{}: not implemented yet", name)); }

}  // namespace vorn::ui
