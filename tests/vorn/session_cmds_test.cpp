// The session commands as a user meets them: a real terminal (a PTY whose session leader is vorn),
// a real daemon started by `vorn new`, real shells.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/quote.hpp"
#include "support/support.hpp"
#include "support/terminal.hpp"

namespace vorn::testing {
namespace {

struct SessionCommands : ::testing::Test {
  Sandbox sb;
  SessionCommands() { sb.env["PS1"] = "prompt> "; }  // the same prompt for root and everyone else
  ~SessionCommands() override {
    for (pid_t p : DaemonsOf(sb)) ::kill(p, SIGKILL);
  }
  ProcResult vorn(const std::vector<std::string>& args, const Env& extra = {}) {
    Env env = sb.env;
    for (const auto& [k, v] : extra) env[k] = v;
    return RunVorn(args, env, "", 20s);
  }
  // Starts a detached session from a script: standard input is not a terminal and ends at once.
  void newDetached(const std::string& name) {
    auto r = RunVorn({"new", name}, sb.env, "", 20s);
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(SessionCommands, NewAttachDetachAndAttachAgainOnARealTerminal) {
  std::string pristine;
  {
    Terminal ref({"/bin/sleep", "5"}, sb.env);
    pristine = ref.Settings();
  }
  {
    Terminal t({VornBinary(), "new", "work"}, sb.env, 100, 30);
    ASSERT_TRUE(t.WaitFor("vorn: attached to \"work\" (Ctrl+C to detach)\r\n")) << t.Output();
    t.Type("echo hi-$((40+2)); stty size\r");
    ASSERT_TRUE(t.WaitFor("hi-42")) << t.Output();
    ASSERT_TRUE(t.WaitFor("30 100")) << t.Output();
    t.Type("\x03");
    auto st = t.Wait();
    ASSERT_TRUE(st.has_value()) << t.Output();
    EXPECT_EQ(*st, 1);
    EXPECT_NE(t.Output().find("\r\nvorn: detached from \"work\"\r\n"), std::string::npos) << t.Output();
    EXPECT_NE(t.Output().find("error: context canceled"), std::string::npos) << t.Output();
    EXPECT_EQ(t.Settings(), pristine);
  }
  {
    Terminal t({VornBinary(), "attach", "work"}, sb.env, 80, 24);
    ASSERT_TRUE(t.WaitFor("vorn: attached to \"work\"")) << t.Output();
    ASSERT_TRUE(t.WaitFor("hi-42")) << "scrollback first: " << t.Output();
    auto mark = t.Output().size();
    t.Resize(120, 40);
    // The new size travels through SIGWINCH, the client and the daemon: ask until it has arrived.
    ASSERT_TRUE(WaitUntil([&] {
      t.Type("stty size\r");
      return t.WaitFor("40 120", 300ms, mark);
    })) << t.Output();
    // Ctrl+Z and Ctrl+\ go to the session as bytes.
    mark = t.Output().size();
    t.Type("stty -isig; echo RE\"\"ADY; cat -v\r");
    ASSERT_TRUE(t.WaitFor("READY", 10s, mark)) << t.Output();  // the terminal no longer makes signals
    t.Type("x\x1a\x1cy\r");
    ASSERT_TRUE(t.WaitFor("x^Z^\\y", 10s, mark)) << t.Output();
    t.Type("\x04");  // end cat
    t.Type("exit\r");
    auto st = t.Wait();
    ASSERT_TRUE(st.has_value()) << "the attach ends when the shell exits: " << t.Output();
    EXPECT_EQ(*st, 0);
    EXPECT_NE(t.Output().find("vorn: detached from \"work\""), std::string::npos);
  }
  auto r = vorn({"list"});
  EXPECT_EQ(r.err, "no active sessions\n");
}

// The children of pid, read from /proc.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t p; f >> p;) out.push_back(p);
  return out;
}

TEST_F(SessionCommands, EverySignalThatEndsAnAttachLeavesTheTerminalAsItWas) {
  newDetached("work");
  std::string pristine;
  {
    Terminal ref({"/bin/sleep", "5"}, sb.env);
    pristine = ref.Settings();
  }
  // The user's shell holds the same terminal: once vorn is gone it shows the flags of its own
  // descriptors, which vorn must not have left non-blocking.
  const std::string script = VornBinary() +
                             " attach work; echo status=$?; grep flags /proc/$$/fdinfo/0 /proc/$$/fdinfo/1; "
                             "echo checked; sleep 10";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Terminal t({"/bin/sh", "-c", script}, sb.env);
    ASSERT_TRUE(t.WaitFor("vorn: attached to \"work\"")) << t.Output();
    std::vector<pid_t> kids;
    ASSERT_TRUE(WaitUntil([&] { return (kids = childrenOf(t.Pid())).size() == 1; }));
    ASSERT_EQ(::kill(kids[0], sig), 0);
    ASSERT_TRUE(t.WaitFor("checked")) << t.Output();
    EXPECT_NE(t.Output().find("vorn: detached from \"work\""), std::string::npos) << t.Output();
    EXPECT_NE(t.Output().find("status=1"), std::string::npos) << t.Output();
    std::smatch m;
    std::string out = t.Output();
    int flagLines = 0;
    for (std::regex re(R"(flags:\s+([0-7]+))"); std::regex_search(out, m, re); out = m.suffix()) {
      ++flagLines;
      EXPECT_EQ(std::stoul(m[1], nullptr, 8) & 04000, 0u) << "left non-blocking: " << m[0];
    }
    EXPECT_EQ(flagLines, 2) << t.Output();
    EXPECT_EQ(t.Settings(), pristine);
  }
}

// How many descriptors of pid are open on the terminal that is standard input of holder.
int openOnTerminalOf(pid_t pid, pid_t holder) {
  std::error_code ec;
  auto tty = std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/fd/0", ec);
  if (ec) return -1;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec) == tty) ++n;
  }
  return n;
}

// The one vorn client below the terminal's shell.
pid_t clientOf(const Terminal& t) {
  std::vector<pid_t> kids;
  if (!WaitUntil([&] { return (kids = childrenOf(t.Pid())).size() == 1; })) return -1;
  return kids[0];
}

// The daemon reads and writes the attached terminal itself. A client killed while the daemon is writing
// to it costs the tab nothing: the daemon lets go of the terminal at once and puts its settings back.
TEST_F(SessionCommands, AKilledClientHasTheDaemonLetGoOfItsTerminalAtOnce) {
  newDetached("work");
  std::string pristine;
  {
    Terminal ref({"/bin/sleep", "5"}, sb.env);
    pristine = ref.Settings();
  }
  Terminal t({"/bin/sh", "-c", VornBinary() + " attach work; echo status=$?; sleep 10"}, sb.env);
  ASSERT_TRUE(t.WaitFor("vorn: attached to \"work\"")) << t.Output();
  const pid_t client = clientOf(t);
  ASSERT_GT(client, 0);
  auto daemons = DaemonsOf(sb);
  ASSERT_EQ(daemons.size(), 1u);
  const pid_t daemon = daemons[0];
  EXPECT_TRUE(WaitUntil([&] { return openOnTerminalOf(daemon, t.Pid()) == 2; })) << "the daemon holds the terminal";
  const std::string typed = sb.dir / "typed";
  t.Type("touch " + typed + "; while :; do echo fl\"\"ood; done\r");
  ASSERT_TRUE(t.WaitFor("flood\r\nflood\r\n")) << t.Output();
  EXPECT_TRUE(std::filesystem::exists(typed));
  ASSERT_EQ(::kill(client, SIGKILL), 0);
  ASSERT_TRUE(t.WaitFor("status=137", 20s)) << t.Output().substr(t.Output().size() - 400);
  EXPECT_TRUE(WaitUntil([&] { return openOnTerminalOf(daemon, t.Pid()) == 0; })) << "the daemon still holds it";
  EXPECT_EQ(t.Settings(), pristine);
  auto r = vorn({"list"});
  EXPECT_NE(r.out.find("work "), std::string::npos) << "the tab lives on: " << r.out << r.err;
}

// Two terminals on one tab, one of which takes nothing: it is detached once it has stalled the tab for the
// limit, and the other gets every line.
TEST_F(SessionCommands, TwoClientsOnOneTabOneStallingIsDetachedAndTheOtherGetsEverything) {
  newDetached("work");
  std::string pristine;
  {
    Terminal ref({"/bin/sleep", "5"}, sb.env);
    pristine = ref.Settings();
  }
  Terminal a({VornBinary(), "attach", "work"}, sb.env);
  Terminal b({VornBinary(), "attach", "work"}, sb.env);
  ASSERT_TRUE(a.WaitFor("vorn: attached to \"work\"")) << a.Output();
  ASSERT_TRUE(b.WaitFor("vorn: attached to \"work\"")) << b.Output();
  const std::size_t from = a.Output().size();
  const int lines = 100000;
  a.Type("seq -f 'n-%06g-' 1 " + std::to_string(lines) + "; echo DO\"\"NE\r");
  ASSERT_TRUE(a.WaitFor("DONE", 60s, from)) << a.Output().substr(a.Output().size() - 400);
  const std::string out = a.Output().substr(from);
  int n = 0;
  for (std::size_t at = out.find("n-"); at != std::string::npos; at = out.find("n-", at + 1)) {
    if (at + 9 > out.size() || out[at + 8] != '-') continue;  // the typed command line
    ASSERT_EQ(std::stoi(out.substr(at + 2, 6)), ++n) << "line lost or out of order";
  }
  EXPECT_EQ(n, lines);
  // b is let go and told; reading its terminal now lets its client finish.
  ASSERT_TRUE(b.WaitFor("vorn: detached from \"work\"", 60s)) << b.Output().substr(b.Output().size() - 400);
  auto st = b.Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_EQ(b.Settings(), pristine);
  // a is still attached.
  a.Type("echo still-$((3*3))\r");
  EXPECT_TRUE(a.WaitFor("still-9")) << a.Output().substr(a.Output().size() - 400);
}

TEST_F(SessionCommands, AttachReadsEveryKindOfStandardInputToItsEnd) {
  newDetached("work");
  const std::string dir = sb.dir / "";
  WriteFile(dir + "typed", "touch " + dir + "from-file\n");
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string stdinData, marker;
  };
  const std::string vornCmd = VornBinary() + " attach work";
  const Case cases[] = {
      {"pipe", {VornBinary(), "attach", "work"}, "touch " + dir + "from-pipe\n", "from-pipe"},
      {"regular file", {"/bin/sh", "-c", vornCmd + " <" + dir + "typed"}, "", "from-file"},
      {"/dev/null", {"/bin/sh", "-c", vornCmd + " </dev/null"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Run(c.argv, sb.env, c.stdinData, 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("vorn: detached from \"work\""), std::string::npos) << r.err;
    // Keystrokes read just before the end of input still reach the shell.
    if (!c.marker.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dir + c.marker); }));
    }
  }
}

TEST_F(SessionCommands, BareCommandCreatesAutomaticNames) {
  Terminal t({VornBinary()}, sb.env);
  ASSERT_TRUE(t.WaitFor("vorn: attached to \"morrow-1\"")) << t.Output();
  t.Type("\x03");
  ASSERT_TRUE(t.Wait().has_value());
  newDetached("");
  auto r = vorn({"ls"});
  EXPECT_NE(r.out.find("morrow-1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("morrow-2 "), std::string::npos) << r.out;
}

TEST_F(SessionCommands, AutomaticNamesTakeTheConfiguredPrefixAndListsKeepCreationOrder) {
  sb.WriteConfig("[behavior]\ndefault_session_prefix = \" dev \"\n");
  for (const char* name : {"", "zeta", "", "alpha"}) newDetached(name);
  auto r = vorn({"ls"});
  std::vector<std::string> names;
  std::istringstream rows(r.out);
  for (std::string row; std::getline(rows, row);) names.push_back(row.substr(0, row.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"NAME", "dev-1", "zeta", "dev-2", "alpha"})) << r.out;

  // An unusable prefix stops an unnamed `new` before anything starts; a named one still works.
  for (const auto& [toml, want] : std::vector<std::pair<std::string, std::string>>{
           {"\"\"", "error: behavior.default_session_prefix: session name must not be empty\n"},
           {"\"a\\u0007b\"", "error: behavior.default_session_prefix: session name must not contain control characters\n"},
           {"\"" + std::string(60, 'x') + "\"",
            "error: behavior.default_session_prefix: must be at most 54 characters, leaving room for the number\n"}}) {
    SCOPED_TRACE(toml);
    sb.WriteConfig("[behavior]\ndefault_session_prefix = " + toml + "\n");
    auto bad = RunVorn({"new"}, sb.env, "", 20s);
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, want);
  }
  newDetached("named");
  EXPECT_NE(vorn({"ls"}).out.find("\nnamed "), std::string::npos);
}

TEST_F(SessionCommands, OutputsAndErrorsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // No daemon yet.
  const Case noDaemon[] = {
      {{"list"}, 0, "", "no daemon running\n"},
      {{"attach", "x"}, 1, "", "error: no daemon running \u2014 start one with `vorn new`\n"},
      {{"kill", "x"}, 1, "", "error: no daemon running \u2014 start a tab with `vorn new`\n"},
      {{"kill-all"}, 1, "", "error: no daemon running \u2014 start a tab with `vorn new`\n"},
      {{"rename", "a", "b"}, 1, "", "error: no daemon running \u2014 start a tab with `vorn new`\n"},
  };
  for (const auto& c : noDaemon) {
    SCOPED_TRACE(c.args[0]);
    auto r = vorn(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  auto r = vorn({"session"});
  EXPECT_EQ(r.err, "error: not inside a vorn session (VORN_SESSION_ID not set)\n");
  r = vorn({"session"}, {{"VORN_SESSION_ID", "abc"}});
  EXPECT_EQ(r.err, "error: no daemon running\n");
  EXPECT_EQ(r.status, 1);

  newDetached("work");
  newDetached("  spaced  ");
  r = vorn({"list", "extra"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::regex row(R"(NAME    ID        SHELL    IDLE\n)"
                 R"(((work    |spaced  )[0-9a-z]{8}  /bin/sh  -?\d+s\n){2})");
  EXPECT_TRUE(std::regex_match(r.out, row)) << r.out;
  EXPECT_NE(r.out.find("\nwork "), std::string::npos);
  EXPECT_NE(r.out.find("\nspaced "), std::string::npos);
  EXPECT_EQ(vorn({"tabs"}).out.size(), r.out.size());

  // session: found by the id the shell was given.
  std::smatch m;
  std::string listing = r.out;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"(\nwork +([0-9a-z]{8}))")));
  const std::string workID = m[1];
  r = vorn({"session"}, {{"VORN_SESSION_ID", workID}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("name   work\nid     " + workID +
                                                 "\nshell  /bin/sh\ncwd    .*\nidle   -?\\d+s\n")))
      << r.out;
  r = vorn({"session"}, {{"VORN_SESSION_ID", "gone\"1"}});
  EXPECT_EQ(r.err, "error: session \"gone\\\"1\" not found (may have ended)\n");

  const Case withDaemon[] = {
      {{"attach", workID}, 1, "", "error: cannot attach to the session you are in\n"},
      {{"attach", "nope"}, 1, "", "error: daemon error [no_session]: nope\n"},
      {{"kill", "nope"}, 1, "", "error: daemon error [no_session]: nope\n"},
      {{"rename", "work", " spaced "}, 1, "", "error: daemon error [name_taken]: name already in use: \"spaced\"\n"},
      {{"mv", "work", "  api  "}, 0, "", "renamed \u2192 api\n"},
      {{"rename", "nope", "x"}, 1, "", "error: daemon error [no_session]: session not found\n"},
      {{"kill", workID}, 0, "", "killed \"" + workID + "\"\n"},
  };
  for (const auto& c : withDaemon) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    r = vorn(c.args, {{"VORN_SESSION_ID", workID}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  newDetached("b");
  newDetached("c");
  r = vorn({"kill-all"});
  EXPECT_EQ(r.status, 0);
  for (const char* n : {"spaced", "b", "c"}) EXPECT_NE(r.err.find(std::string("killed \"") + n + "\"\n"), std::string::npos);
  EXPECT_EQ(vorn({"kill-all"}).err, "no active sessions\n");
  EXPECT_EQ(vorn({"list"}).err, "no active sessions\n");
}

TEST_F(SessionCommands, KillAllKillsEachTabByItsIdWhenAnotherIsNamedLikeIt) {
  newDetached("alpha");
  std::smatch m;
  std::string listing = vorn({"list"}).out;
  ASSERT_TRUE(std::regex_search(listing, m, std::regex(R"(\nalpha +([0-9a-z]{8}))"))) << listing;
  const std::string alphaID = m[1];
  newDetached(alphaID);  // its name resolves before alpha's id does
  auto r = vorn({"kill-all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("killed \"alpha\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("killed \"" + alphaID + "\"\n"), std::string::npos) << r.err;
  EXPECT_EQ(vorn({"list"}).err, "no active sessions\n");
}

bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

TEST_F(SessionCommands, KillServerAsksFirstThenEndsTheDaemonAndEveryTab) {
  auto none = vorn({"kill-server"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "no daemon running\n");

  // Each tab writes its shell's pid, to see the shell end with the daemon.
  auto tab = [&](const std::string& name) -> pid_t {
    const std::string file = sb.dir / (name + ".pid");
    auto r = RunVorn({"new", name}, sb.env, "echo $$ > " + file + "\n", 20s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string pid;
    WaitUntil([&] {
      std::ifstream in(file);
      return static_cast<bool>(std::getline(in, pid));
    });
    return pid.empty() ? -1 : std::stoi(pid);
  };
  const pid_t shells[] = {tab("a"), tab("b")};
  ASSERT_EQ(DaemonsOf(sb).size(), 1u);
  const pid_t daemon = DaemonsOf(sb).front();

  // Nobody to ask: refused, and nothing ends.
  auto script = vorn({"kill-server"});
  EXPECT_EQ(script.status, 1);
  EXPECT_EQ(script.err, "error: 2 tabs running (\"a\", \"b\"): pass --yes to stop the daemon and end them\n");
  {
    Terminal t({VornBinary(), "kill-server"}, sb.env);
    ASSERT_TRUE(t.WaitFor("stop the daemon and end 2 tabs (\"a\", \"b\")? [y/N] ")) << t.Output();
    t.Type("n\r");
    EXPECT_EQ(t.Wait(), 1);
    EXPECT_NE(t.Output().find("error: not stopped"), std::string::npos) << t.Output();
  }
  EXPECT_FALSE(processGone(daemon));
  {
    Terminal t({VornBinary(), "kill-server"}, sb.env);
    ASSERT_TRUE(t.WaitFor("[y/N] ")) << t.Output();
    t.Type("y\r");
    EXPECT_EQ(t.Wait(), 0) << t.Output();
    EXPECT_NE(t.Output().find("daemon stopped, 2 tabs ended"), std::string::npos) << t.Output();
  }
  EXPECT_TRUE(WaitUntil([&] { return processGone(daemon); }));
  for (pid_t shell : shells) EXPECT_TRUE(WaitUntil([&] { return processGone(shell); })) << shell;
  EXPECT_EQ(vorn({"list"}).err, "no daemon running\n");

  // --yes for scripts; a new daemon starts with the next tab.
  tab("c");
  auto yes = vorn({"kill-server", "--yes"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.err, "daemon stopped, 1 tab ended\n");
  EXPECT_TRUE(WaitUntil([&] { return DaemonsOf(sb).empty(); }));
}

// Where text holds a byte a terminal would obey: a C0 control other than the layout's line ends (an
// attach's lines end in "\r\n") and tabs, DEL, a C1 control, or a byte that is not UTF-8 (a raw 8-bit
// control on some terminals).
std::string rawControlIn(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = base::DecodeRune(std::string_view(text).substr(i));
    const bool layout = cp == '\n' || cp == '\t' || (cp == '\r' && text.compare(i, 2, "\r\n") == 0);
    bool bad = (cp == 0xFFFD && len == 1) || (cp < 0x20 && !layout) || (cp >= 0x7F && cp <= 0x9F);
    if (bad) return "raw control at " + std::to_string(i) + " in: " + base::Quote(text);
    i += len;
  }
  return "";
}

TEST_F(SessionCommands, NothingFromDataReachesTheTerminalAsAControl) {
  struct Hostile {
    const char* name;
    std::string text;
    bool utf8 = true;  // else the client's JSON carries U+FFFD in its place: harmless, and no such path
  };
  const Hostile cases[] = {
      {"title", "\x1b]0;PWNED\ax"},
      {"clear screen", "\x1b[2J\x1b[H"},
      {"clipboard", "\x1b]52;c;cHduZWQ=\a"},
      {"forged row", "a\n\tb\tc\r"},
      {"C1 controls", "\xc2\x9b" "31m\xc2\x9d" "0;t\xc2\x9c"},
      {"raw 8-bit CSI", "\x9b" "31m", false},
  };
  TempDir work;
  newDetached("work");
  auto check = [&](const ProcResult& r, const std::string& what) {
    EXPECT_EQ(rawControlIn(r.out), "") << what;
    EXPECT_EQ(rawControlIn(r.err), "") << what;
  };
  int tabs = 1;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Names: refused, and the refusals and other errors show the text escaped.
    auto r = vorn({"new", "n" + c.text});
    check(r, "new");
    if (c.utf8) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("session name must not contain control characters"), std::string::npos) << r.err;
      r = vorn({"rename", "work", c.text + "z"});
      EXPECT_NE(r.err.find("session name must not contain control characters"), std::string::npos) << r.err;
      check(r, "rename");
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"kill", c.text},
             {"attach", c.text},
             {"rename", c.text, "x"},
             {"--x" + c.text},
             {"-h" + c.text}}) {
      r = vorn(args);
      EXPECT_EQ(r.status, 1);
      check(r, args[0]);
    }
    r = vorn({"session"}, {{"VORN_SESSION_ID", c.text}});
    check(r, "session");
    // A shell that does not exist: the refusal names it, escaped.
    r = vorn({"new", "x"}, {{"SHELL", "/nonexistent/" + c.text}});
    EXPECT_EQ(r.status, 1);
    check(r, "bad shell");
    if (!c.utf8) continue;
    EXPECT_NE(r.err.find("/nonexistent/" + base::Escape(c.text)), std::string::npos) << r.err;

    // A tab started in a directory, and with a shell, whose names hold the text.
    const std::string dir = work / ("d" + std::to_string(i) + c.text);
    const std::string shell = work / ("sh" + std::to_string(i) + c.text);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::symlink("/bin/sh", shell.c_str()), 0);
    Env env = sb.env;
    env["SHELL"] = shell;
    env["D"] = dir;
    env["V"] = VornBinary();
    env["N"] = "h" + std::to_string(i);
    r = testing::Run({"/bin/sh", "-c", "cd \"$D\" && exec \"$V\" new \"$N\""}, env, "", 20s);
    ASSERT_EQ(r.status, 0) << r.err;
    ++tabs;
    r = vorn({"list"});
    check(r, "list");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), tabs + 1) << "a row was forged: " << r.out;
    EXPECT_NE(r.out.find(base::Escape(shell)), std::string::npos) << r.out;
    std::smatch m;
    const std::regex row("\nh" + std::to_string(i) + " +([0-9a-z]{8})");
    ASSERT_TRUE(std::regex_search(r.out, m, row)) << r.out;
    r = vorn({"session"}, {{"VORN_SESSION_ID", m[1]}});
    EXPECT_EQ(r.status, 0) << r.err;
    check(r, "session");
    EXPECT_NE(r.out.find("cwd    " + base::Escape(dir) + "\n"), std::string::npos) << r.out;
  }
}

TEST_F(SessionCommands, RacingStartsEndWithOneDaemonAndBothSessions) {
  std::thread other([&] { newDetached("one"); });
  newDetached("two");
  other.join();
  auto r = vorn({"list"});
  EXPECT_NE(r.out.find("\none "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("\ntwo "), std::string::npos) << r.out;
  EXPECT_TRUE(WaitUntil([&] { return DaemonsOf(sb).size() == 1; }));
}

TEST_F(SessionCommands, ListJsonShowsAttentionClientsAndTabsThatEnded) {
  EXPECT_EQ(vorn({"list", "--json"}).out, "[]\n");  // no daemon: no tabs, still JSON
  newDetached("build");
  newDetached("done");
  auto list = [&] {
    auto r = vorn({"list", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::ordered_json::parse(r.out, nullptr, false);
  };
  auto find = [](const nlohmann::ordered_json& l, const std::string& name) {
    for (const auto& t : l)
      if (t.value("name", "") == name) return t;
    return nlohmann::ordered_json();
  };
  // Typed in by a client whose input then ends: the output comes after the attach, so it stays.
  ASSERT_EQ(
      RunVorn({"attach", "build"}, sb.env, "printf '\\033]777;notify;make;needs\\tyou\\007'\n", 20s).status,
      0);
  ASSERT_EQ(RunVorn({"attach", "done"}, sb.env, "exit 7\n", 20s).status, 0);
  nlohmann::ordered_json l;
  EXPECT_TRUE(WaitUntil(
      [&] {
        l = list();
        return find(l, "build")["attention"].is_object() && find(l, "done").value("ended", false);
      },
      15s))
      << l.dump();
  auto build = find(l, "build");
  std::vector<std::string> keys;
  for (const auto& [k, v] : build.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "id", "shell", "cwd", "createdAt", "lastActivityAt",
                                            "clients", "phones", "attention", "ended", "exitStatus"}));
  EXPECT_TRUE(std::regex_match(build["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(build["shell"], "/bin/sh");
  EXPECT_EQ(build["clients"], 0);
  EXPECT_EQ(build["phones"], 0);
  EXPECT_EQ(build["attention"]["kind"], "notification");
  EXPECT_EQ(build["attention"]["text"], "make: needs\\tyou");  // shown escaped
  EXPECT_TRUE(build["exitStatus"].is_null());
  auto done = find(l, "done");
  EXPECT_EQ(done["exitStatus"], 7);
  EXPECT_EQ(done["attention"]["kind"], "exit");
  EXPECT_EQ(done["attention"]["text"], "exit 7");
  // Plain `list` keeps its columns and shows live tabs only; `kill-all` is not misled either.
  auto plain = vorn({"list"}).out;
  EXPECT_NE(plain.find("\nbuild "), std::string::npos) << plain;
  EXPECT_EQ(plain.find("done"), std::string::npos) << plain;
  EXPECT_EQ(vorn({"kill-all"}).status, 0);
  // A tab that was killed is gone, not ended.
  l = list();
  EXPECT_TRUE(find(l, "build").is_null()) << l.dump();
  EXPECT_FALSE(find(l, "done").is_null()) << l.dump();
}

TEST_F(SessionCommands, AnotherTabThatWantsYouShowsInTheAttachedTerminalsTitle) {
  newDetached("build");
  newDetached("work");
  Terminal t({VornBinary(), "attach", "work"}, sb.env);
  ASSERT_TRUE(t.WaitFor("vorn: attached to \"work\"")) << t.Output();
  auto mark = t.Output().size();
  // The bell comes after the attach that typed it (typing clears), so it stays.
  ASSERT_EQ(RunVorn({"attach", "build"}, sb.env, "printf '\\007'\n", 20s).status, 0);
  EXPECT_TRUE(t.WaitFor("\x1b]0;vorn: work \u00b7 build needs you\x07", 10s, mark)) << t.Output().substr(mark);
  // A rename shows at once, with no output in the tab.
  mark = t.Output().size();
  ASSERT_EQ(vorn({"rename", "build", "ci"}).status, 0);
  EXPECT_TRUE(t.WaitFor("\x1b]0;vorn: work \u00b7 ci needs you\x07", 10s, mark)) << t.Output().substr(mark);
  // Typed into, ci wants nothing more: the title is the tab's own again.
  mark = t.Output().size();
  ASSERT_EQ(RunVorn({"attach", "ci"}, sb.env, ":\n", 20s).status, 0);
  ASSERT_TRUE(t.WaitFor("\x1b]0;vorn: work (", 10s, mark)) << t.Output().substr(mark);
  EXPECT_TRUE(std::regex_search(t.Output().substr(mark), std::regex("\x1b\\]0;vorn: work \\([0-9a-z]{8}\\)\x07")));
  // The tab's own notifications are not about another tab.
  mark = t.Output().size();
  t.Type("printf '\\033]9;mine\\007'; echo D\"\"ONE\r");
  ASSERT_TRUE(t.WaitFor("DONE", 10s, mark)) << t.Output();
  EXPECT_EQ(t.Output().find("needs you", mark), std::string::npos);
  t.Type("\x03");
  EXPECT_TRUE(t.Wait().has_value());
}

TEST_F(SessionCommands, NotificationsReachATerminalThatIsInsideTmux) {
  newDetached("build");
  const std::string sock = sb.dir.Path() + "/tmux.sock", conf = sb.dir.Path() + "/tmux.conf";
  WriteFile(conf, "set -g allow-passthrough on\nset -g status off\n");
  Env env = sb.env;
  env["TERM"] = "xterm-256color";
  Terminal t({"/usr/bin/tmux", "-S", sock, "-f", conf, "new-session", "/bin/sh"}, env);
  ASSERT_TRUE(t.WaitFor("prompt> ")) << base::Quote(t.Output());
  t.Type(VornBinary() + " attach build\r");
  ASSERT_TRUE(t.WaitFor("attached")) << base::Quote(t.Output());
  t.Type("printf '\\033]9;tests passed\\007\\033]777;notify;make;done\\033\\\\'; echo D\"\"ONE\r");
  EXPECT_TRUE(t.WaitFor("DONE")) << t.Output();
  // tmux knows neither: what reaches its own terminal is the copy the daemon wrapped for it.
  EXPECT_TRUE(t.WaitFor("\x1b]9;tests passed\x07")) << base::Quote(t.Output());
  EXPECT_TRUE(t.WaitFor("\x1b]777;notify;make;done\x1b\\")) << base::Quote(t.Output());
  // Once each: the scrollback of a later attach is old news.
  t.Type("\x03");
  ASSERT_TRUE(t.WaitFor("detached from")) << base::Quote(t.Output());
  auto mark = t.Output().size();
  t.Type(VornBinary() + " attach build\r");
  ASSERT_TRUE(t.WaitFor("DONE", 10s, mark)) << t.Output();
  t.Type("echo A\"\"GAIN\r");
  ASSERT_TRUE(t.WaitFor("AGAIN", 10s, mark)) << t.Output();
  EXPECT_EQ(t.Output().find("\x1b]9;tests passed", mark), std::string::npos) << base::Quote(t.Output().substr(mark));
  vorn::testing::Run({"/usr/bin/tmux", "-S", sock, "kill-server"}, env);
  (void)t.Wait();
}

}  // namespace
}  // namespace vorn::testing
