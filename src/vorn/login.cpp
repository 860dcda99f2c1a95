#include "ui/ui.hpp"
#include "vorn/handlers.hpp"

namespace vorn::cli {

base::Result<void> runLogin(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("login")); }
base::Result<void> runLogout(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("logout")); }
base::Result<void> runWhoami(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("whoami")); }

}  // namespace vorn::cli
