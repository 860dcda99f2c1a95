// vorn-man PAGE VERSION: writes vorn.1 or vorn-server.8 to standard output, at build time.

#include <cstdio>
#include <string>

#include "man/manpage.hpp"
#include "server/options.hpp"
#include "vorn/root.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: vorn-man vorn|vorn-server VERSION\n", stderr);
    return 2;
  }
  const std::string page = argv[1], version = argv[2];
  std::string text;
  if (page == "vorn") {
    auto root = vorn::cli::newRootCmd(version);
    // Must come before VornPage, which lists only the commands the tree holds by then.
    root->AddDefaultCommands();
    text = vorn::man::VornPage(*root, version);
  } else if (page == "vorn-server") {
    text = vorn::man::ServerPage(vorn::server::HelpText, version);
  } else {
    std::fprintf(stderr, "vorn-man: no page %s\n", page.c_str());
    return 2;
  }
  // fwrite may only fill the buffer, so a full disk can first show in fflush; checking both makes
  // a truncated page exit with 1. Bad arguments exit with 2 and write no page.
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
