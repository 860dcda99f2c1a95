#include <gtest/gtest.h>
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
  auto ui = newSessionUI("a\xc2\x9b" "2J\xc2\x9d" "0;x\xc2\x9c\x07\x1b]b", "id\x1b\\", lockedWriter(slave));
  ui.Enter(80, 24);
  ui.Exit();
  std::string out(4096, '\0');
  auto n = ::read(master, out.data(), out.size());
  ASSERT_GT(n, 0);
  out.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(out, "\x1b[22;0t\x1b]0;vorn: a\\u009b2J\\u009d0;x\\u009c\\a\\x1b]b (id\\x1b\\)\x07\x1b[23;0t");
}

}  // namespace
}  // namespace vorn::cli
