#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "base/unique_fd.hpp"
#include "vorn/statusbar.hpp"

namespace vorn::cli {
namespace {

TEST(SessionUI, TheTitleShowsControlsInANameOrIdEscaped) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  base::UniqueFd m(master), s(slave);
  termios raw{};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // the bytes as written, with no translation on the way
  ::tcsetattr(slave, TCSANOW, &raw);

  // C1 controls (CSI, OSC, ST) and C0 ones would end the title early and start sequences of their own.
  sessionUI ui("a\xc2\x9b" "2J\xc2\x9d" "0;x\xc2\x9c\x07\x1b]b", "id\x1b\\", slave);
  ui.Enter();
  ui.Exit();
  // Enter and Exit write separately: read until the title is restored (or nothing more comes).
  std::string out;
  const std::string end = "\x1b[23;0t";
  while (out.size() < end.size() || out.compare(out.size() - end.size(), end.size(), end) != 0) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    auto n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, "\x1b[22;0t\x1b]0;vorn: a\\u009b2J\\u009d0;x\\u009c\\a\\x1b]b (id\\x1b\\)\x07\x1b[23;0t");
}

}  // namespace
}  // namespace vorn::cli
