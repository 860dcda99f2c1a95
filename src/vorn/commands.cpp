#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/serve.hpp"

namespace vorn::cli {

base::Result<void> runDefault(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("new")); }
base::Result<void> runNewCmd(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("new")); }
base::Result<void> runList(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("list")); }
base::Result<void> runAttach(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("attach")); }
base::Result<void> runSession(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("session")); }
base::Result<void> runKill(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("kill")); }
base::Result<void> runKillAll(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("kill-all")); }
base::Result<void> runRename(const base::Context&, const Args&) { return base::Fail(ui::NotImplemented("rename")); }
base::Result<void> runDaemon(const base::Context& ctx, const Args&) { return serveDaemon(ctx); }

}  // namespace vorn::cli
