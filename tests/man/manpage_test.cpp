// The manual pages: what they hold comes from the programs' help, and man renders them cleanly.

#include "man/manpage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "server/options.hpp"
#include "support/support.hpp"
#include "vorn/root.hpp"

namespace vorn::man {
namespace {

// What man makes of a page, with groff's warnings (which go to standard error) kept beside it.
testing::ProcResult render(const std::string& page) {
  testing::TempDir dir;
  testing::WriteFile(dir / "page", page);
  testing::Env env{{"PATH", "/usr/bin:/bin"}, {"MANWIDTH", "80"}, {"LANG", "C.UTF-8"}, {"HOME", dir.Path()}};
  return testing::Run({"/usr/bin/man", "--warnings", "-E", "UTF-8", "-P", "cat", "-l", dir / "page"}, env);
}

std::string squeeze(std::string s) {  // man breaks and hyphenates lines; compare words only
  std::string out;
  for (char ch : s) {
    if (ch == '\n' || ch == ' ') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += ch;
    }
  }
  return out;
}

TEST(ManPage, VornListsEveryVisibleCommandAndRendersWithoutWarnings) {
  auto root = cli::newRootCmd("1.2.3");
  root->AddDefaultCommands();
  auto r = render(VornPage(*root, "1.2.3"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string text = squeeze(r.out);
  for (const char* want : {"vorn new [name]", "vorn list", "Aliases: ls, tabs.", "vorn kill-server", "-y, --yes",
                           "vorn config show", "vorn completion bash", "vorn help [command]", "-v, --version",
                           "vorn 1.2.3"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(text.find("vorn daemon"), std::string::npos) << "hidden commands stay out";
}

TEST(ManPage, ServerPageHoldsEveryFlagOfItsHelp) {
  auto r = render(ServerPage(server::HelpText, "1.2.3"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string text = squeeze(r.out);
  for (const char* want : {"vorn-server - the service behind", "--listen ADDR:PORT", "--smtp-password-file FILE",
                           "--smtp-plaintext", "allow mail without TLS", "/etc/vorn-server/config.toml"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << r.out;
}

TEST(ManPage, EscapeKeepsTextFromBecomingRequests) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"--yes", "\\-\\-yes"}, {"a\\b", "a\\eb"}, {".TH x", "\\&.TH x"}, {"'x", "\\&'x"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::man
