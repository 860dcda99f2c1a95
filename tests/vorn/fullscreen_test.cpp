// Full-screen programs in a tab, seen from the user's own terminal: a tmux server of the test's own plays
// that terminal, and its pane state tells which modes the attach left it in.
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace vorn::testing {
namespace {

// The pane's modes as tmux reports them: alternate screen, cursor keys, keypad, mouse, SGR mouse, cursor.
constexpr const char* ModesFormat =
    "#{alternate_on} #{keypad_cursor_flag} #{keypad_flag} #{mouse_any_flag} #{mouse_sgr_flag} #{cursor_flag}";

// Switches on everything we follow, shows that it did, and waits to be interrupted.
constexpr const char* EverythingOn = R"py(import sys, time
sys.stdout.write("\x1b[?1049h\x1b[?1h\x1b=\x1b[?1003h\x1b[?1006h\x1b[?2004h\x1b[?1004h\x1b[?25l\x1b[>1u"
                 "\x1b[>4;2m\x1b[5 q\x1b[3;20r\x1b[1;31mALL-ON")
sys.stdout.flush()
time.sleep(600)
)py";

// A full-screen program that redraws parts of its screen far past the scrollback, and draws all of it,
// numbered, on each size change it notices.
constexpr const char* Redrawer = R"py(import os, signal, sys
out = sys.stdout
n = 0
def full(*_):
    global n
    cols, rows = os.get_terminal_size()
    out.write("\x1b[H\x1b[2JFULL SCREEN #%d %dx%d\x1b[%d;1Hbottom line" % (n, cols, rows, rows))
    out.flush()
    n += 1
out.write("\x1b[?1049h\x1b[?1h\x1b[?1003h\x1b[?1006h")
full()
total = 0
i = 0
while total < 1300000:
    s = "\x1b[%d;1Hfragment \u2500 %08d" % (i % 20 + 2, i)
    out.write(s)
    total += len(s.encode())
    i += 1
out.write("\x1b[23;1HDRAWN")
out.flush()
signal.signal(signal.SIGWINCH, full)
while True:
    signal.pause()
)py";

class OuterTerminal : public ::testing::Test {
 protected:
  Sandbox sb;
  std::string sock;

  OuterTerminal() {
    sb.env["PS1"] = "outer$ ";
    sock = sb.dir / "tmux";
    WriteFile(sb.dir / "tmux.conf", "set -g status off\nset -g default-terminal xterm-256color\n");
    WriteFile(sb.dir / "on.py", EverythingOn);
    WriteFile(sb.dir / "redraw.py", Redrawer);
  }
  ~OuterTerminal() override {
    (void)testing::Run({"/usr/bin/tmux", "-S", sock, "kill-server"}, sb.env, "", 10s);
    for (pid_t p : DaemonsOf(sb)) ::kill(p, SIGKILL);
  }

  void SetUp() override {
    auto r = testing::Run({"/usr/bin/tmux", "-S", sock, "-f", sb.dir / "tmux.conf", "new-session", "-d", "-x", "80", "-y", "24",
                  "/bin/sh"},
                 sb.env, "", 10s);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(waitScreen("outer$"));
  }

  std::string tmux(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/tmux", "-S", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::Run(argv, sb.env, "", 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "0"}); }
  std::string modes() {
    auto m = tmux({"display-message", "-p", "-t", "0", ModesFormat});
    if (!m.empty() && m.back() == '\n') m.pop_back();
    return m;
  }
  void type(const std::string& text) {
    tmux({"send-keys", "-t", "0", "-l", text});
    tmux({"send-keys", "-t", "0", "Enter"});
  }
  void key(const std::string& name) { tmux({"send-keys", "-t", "0", name}); }
  bool waitScreen(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return screen().find(text) != std::string::npos; }, timeout);
  }
  bool waitScreen(const std::regex& re, std::chrono::milliseconds timeout = 20s) {
    return WaitUntil([&] { return std::regex_search(screen(), re); }, timeout);
  }
  // Bracketed paste has no format in tmux 3.3: paste into cat -v and look for the markers.
  std::string pasteThroughCat() {
    type("cat -v");
    tmux({"set-buffer", "PASTED"});
    tmux({"paste-buffer", "-p", "-t", "0"});
    key("Enter");
    EXPECT_TRUE(waitScreen(std::regex("\\n[^\\n]*PASTED[^\\n]*\\n[^\\n]*PASTED"))) << screen();
    key("C-d");
    std::smatch m;
    auto s = screen();
    std::regex_search(s, m, std::regex("\\n([^\\n]*PASTED[^\\n]*)\\n[^\\n]*PASTED"));
    return m.size() > 1 ? m[1].str() : s;
  }
  std::string vorn() { return VornBinary(); }
};

TEST_F(OuterTerminal, DetachPutsBackEveryModeAProgramSwitchedOn) {
  const std::string pristine = modes();
  ASSERT_EQ(pristine, "0 0 0 0 0 1");
  type(vorn() + " new work");
  ASSERT_TRUE(waitScreen("(Ctrl+C to detach)")) << screen();
  type("/usr/bin/python3 " + sb.dir / "on.py");
  ASSERT_TRUE(waitScreen("ALL-ON")) << screen();
  ASSERT_TRUE(WaitUntil([&] { return modes() == "1 1 1 1 1 0"; })) << modes();
  key("C-c");
  ASSERT_TRUE(waitScreen("vorn: detached from \"work\"")) << screen();
  EXPECT_EQ(modes(), pristine);
  // The user's own screen is back, prompt included, and the line-drawing set and colours are gone.
  auto s = screen();
  EXPECT_EQ(s.find("ALL-ON"), std::string::npos) << s;
  EXPECT_TRUE(waitScreen(std::regex("error: context canceled\\n(.*\\n)?outer\\$"))) << screen();
  EXPECT_EQ(pasteThroughCat(), "PASTED") << "bracketed paste left on";
  // Typed text is not garbled by a character set or keyboard mode left behind.
  type("echo qx-$((6*7))");
  EXPECT_TRUE(waitScreen("qx-42")) << screen();
}

// The other ends of an attach put the terminal back too: a termination signal (with the detached line)
// and a hang-up (the client then dies of it, as before).
TEST_F(OuterTerminal, TerminationAndHangUpAlsoPutTheTerminalBack) {
  const std::string pristine = modes();
  std::string tty = tmux({"display-message", "-p", "-t", "0", "#{pane_tty}"});
  tty = tty.substr(5, tty.find('\n') - 5);  // without /dev/
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    if (sig == SIGTERM) {
      type(vorn() + " new work");
      ASSERT_TRUE(waitScreen("(Ctrl+C to detach)")) << screen();
      type("/usr/bin/python3 " + sb.dir / "on.py");
    } else {
      type(vorn() + " attach work");  // the program still runs: its modes come with the replay
    }
    ASSERT_TRUE(WaitUntil([&] { return modes() == "1 1 1 1 1 0"; })) << modes();
    // The client is the one vorn on the outer terminal (the daemon has none).
    auto child = testing::Run({"/usr/bin/pgrep", "-t", tty, "-f", "vorn (new|attach) work"}, sb.env);
    ASSERT_EQ(child.status, 0);
    ASSERT_EQ(child.out.find('\n'), child.out.size() - 1) << child.out;
    ASSERT_EQ(::kill(std::stoi(child.out), sig), 0);
    EXPECT_TRUE(WaitUntil([&] { return modes() == pristine; })) << modes();
    ASSERT_TRUE(waitScreen("outer$")) << screen();
    if (sig == SIGTERM) {
      EXPECT_NE(screen().find("vorn: detached from \"work\""), std::string::npos) << screen();
    }
  }
}

// The daemon dies while it writes the terminal: the client puts the terminal back from what the daemon
// last told it, says it is detached and ends as when the daemon closes.
TEST_F(OuterTerminal, TheDaemonKilledLeavesTheClientToPutTheTerminalBack) {
  const std::string pristine = modes();
  type(vorn() + " new work");
  ASSERT_TRUE(waitScreen("(Ctrl+C to detach)")) << screen();
  type("/usr/bin/python3 " + sb.dir / "on.py");
  ASSERT_TRUE(waitScreen("ALL-ON")) << screen();
  ASSERT_TRUE(WaitUntil([&] { return modes() == "1 1 1 1 1 0"; })) << modes();
  auto daemons = DaemonsOf(sb);
  ASSERT_EQ(daemons.size(), 1u);
  ASSERT_EQ(::kill(daemons[0], SIGKILL), 0);
  ASSERT_TRUE(waitScreen("vorn: detached from \"work\"")) << screen();
  EXPECT_TRUE(WaitUntil([&] { return modes() == pristine; })) << modes();
  EXPECT_EQ(screen().find("ALL-ON"), std::string::npos) << screen();
  type("echo st=$?-$((6*7))");
  EXPECT_TRUE(waitScreen("st=0-42")) << screen();
  EXPECT_EQ(pasteThroughCat(), "PASTED") << "bracketed paste left on";
}

TEST_F(OuterTerminal, AttachAfterLongRedrawsShowsTheCurrentScreenInItsModes) {
  type(vorn() + " new work");
  ASSERT_TRUE(waitScreen("(Ctrl+C to detach)")) << screen();
  type("/usr/bin/python3 " + sb.dir / "redraw.py");
  ASSERT_TRUE(waitScreen("DRAWN", 60s)) << screen();
  key("C-c");
  ASSERT_TRUE(waitScreen("vorn: detached from \"work\"")) << screen();
  ASSERT_EQ(modes(), "0 0 0 0 0 1");

  type(vorn() + " attach work");
  // The program's whole screen at the real size, drawn after the attach (the first one is long gone).
  ASSERT_TRUE(waitScreen(std::regex("FULL SCREEN #[1-9][0-9]* 80x24"), 20s)) << screen();
  auto s = screen();
  EXPECT_NE(s.find("bottom line"), std::string::npos) << s;
  EXPECT_EQ(modes(), "1 1 0 1 1 1");
  key("C-c");
  ASSERT_TRUE(waitScreen("vorn: detached from \"work\"")) << screen();
  EXPECT_EQ(modes(), "0 0 0 0 0 1");
}

TEST_F(OuterTerminal, AnotherDetachKeyLeavesCtrlCToTheTab) {
  sb.WriteConfig("[server]\nurl = \"\"\n[behavior]\ndetach_key = \"ctrl-]\"\n");
  type(vorn() + " new work");
  ASSERT_TRUE(waitScreen("vorn: attached to \"work\" (Ctrl+] to detach)")) << screen();
  type("sleep 317");
  ASSERT_TRUE(WaitUntil([&] { return testing::Run({"/usr/bin/pgrep", "-f", "^sleep 317$"}, sb.env).status == 0; })) << screen();
  key("C-c");
  ASSERT_TRUE(WaitUntil([&] { return testing::Run({"/usr/bin/pgrep", "-f", "^sleep 317$"}, sb.env).status != 0; }))
      << "Ctrl+C did not reach the tab";
  type("echo alive-$((1+1))");  // still in the tab
  ASSERT_TRUE(waitScreen("alive-2")) << screen();
  EXPECT_EQ(screen().find("detached"), std::string::npos);
  key("C-]");
  ASSERT_TRUE(waitScreen("vorn: detached from \"work\"")) << screen();
}

TEST(DetachKey, AnUnusableOneIsRefusedBeforeAnythingStarts) {
  Sandbox sb;
  sb.WriteConfig("[server]\nurl = \"\"\n[behavior]\ndetach_key = \"ctrl-m\"\n");
  auto r = RunVorn({"new", "work"}, sb.env, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: behavior.detach_key \"ctrl-m\": Enter cannot detach, the shell needs it\n");
  EXPECT_TRUE(DaemonsOf(sb).empty()) << "nothing is started for an attach that cannot begin";
}

}  // namespace
}  // namespace vorn::testing
