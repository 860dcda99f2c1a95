#include <signal.h>

#include <string>
#include <vector>

#include "ui/ui.hpp"
#include "vorn/handlers.hpp"
#include "vorn/root.hpp"

int main(int argc, char** argv) {
  // A peer that goes away mid-write (daemon, relay, service) is an error to report, not a reason to die.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a file-size limit: a write past it fails with EFBIG, so a partial file is removed and
  // the old one kept, where the default action would kill us mid-write.
  ::signal(SIGXFSZ, SIG_IGN);
  auto root = vorn::cli::newRootCmd(vorn::cli::version);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto r = root->Execute(args); !r) {
    vorn::ui::Errf("{}", r.error());
    return 1;
  }
  return 0;
}
