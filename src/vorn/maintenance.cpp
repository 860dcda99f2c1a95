#include "ui/ui.hpp"
#include "vorn/handlers.hpp"

namespace vorn::cli {

base::Result<void> runUpdate(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("update")); }
base::Result<void> runUninstall(const base::Context&, const Args&) {
  return base::Fail(ui::NotImplemented("uninstall"));
}

}  // namespace vorn::cli
