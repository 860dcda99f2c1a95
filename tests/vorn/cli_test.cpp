#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/support.hpp"
#include "vorn/handlers.hpp"
#include "vorn/root.hpp"

namespace vorn::cli {
namespace {

using testing::ProcResult;
using testing::RunVorn;
using testing::Sandbox;

std::string show(const ProcResult& r) {
  return "status " + std::to_string(r.status) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// The executable, byte for byte. None of these cases reaches a handler whose behaviour belongs elsewhere:
// each fails in the parser, shows help or version, or reaches a command that is not implemented.
TEST(CommandLine, ExitStatusAndExactOutput) {
  const std::string ver = std::string("vorn version ") + version + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"exactly 1, none", {"attach"}, 1, "", "error: accepts 1 arg(s), received 0\n"},
      {"exactly 1, two", {"kill", "a", "b"}, 1, "", "error: accepts 1 arg(s), received 2\n"},
      {"exactly 2, one", {"rename", "a"}, 1, "", "error: accepts 2 arg(s), received 1\n"},
      {"exactly 2 through the alias", {"mv", "a", "b", "c"}, 1, "", "error: accepts 2 arg(s), received 3\n"},
      {"at most 1", {"new", "a", "b"}, 1, "", "error: accepts at most 1 arg(s), received 2\n"},
      {"flags do not count as arguments",
       {"attach", "--help=false"},
       1,
       "",
       "error: accepts 1 arg(s), received 0\n"},
      {"-- ends flags", {"rename", "--", "-h"}, 1, "", "error: accepts 2 arg(s), received 1\n"},
      {"typo",
       {"lsit"},
       1,
       "",
       "error: unknown command \"lsit\" for \"vorn\"\n\nDid you mean this?\n\tlist\n\n"},
      {"prefix and distance",
       {"kil"},
       1,
       "",
       "error: unknown command \"kil\" for \"vorn\"\n\nDid you mean this?\n\tkill\n\tkill-all\n\tkill-server\n\n"},
      {"prefix ignores case",
       {"LOG"},
       1,
       "",
       "error: unknown command \"LOG\" for \"vorn\"\n\nDid you mean this?\n\tlogin\n\tlogout\n\n"},
      {"hidden command is not suggested",
       {"deamon"},
       1,
       "",
       "error: unknown command \"deamon\" for \"vorn\"\n"},
      {"aliases are not suggested", {"tab"}, 1, "", "error: unknown command \"tab\" for \"vorn\"\n"},
      {"nothing similar", {"xyzzy"}, 1, "", "error: unknown command \"xyzzy\" for \"vorn\"\n"},
      {"word is quoted", {"a\tb"}, 1, "", "error: unknown command \"a\\tb\" for \"vorn\"\n"},
      {"unknown long flag", {"--bogus"}, 1, "", "error: unknown flag: --bogus\n"},
      {"unknown long flag with value", {"list", "--bogus=1"}, 1, "", "error: unknown flag: --bogus\n"},
      {"unknown short flag", {"-x"}, 1, "", "error: unknown shorthand flag: \"x\" in -x\n"},
      {"unknown short flag after a known one",
       {"list", "-hz"},
       1,
       "",
       "error: unknown shorthand flag: \"z\" in -z\n"},
      {"unknown short flag in a group",
       {"kill", "-zh"},
       1,
       "",
       "error: unknown shorthand flag: \"z\" in -zh\n"},
      {"version is the root's only", {"list", "-v"}, 1, "", "error: unknown shorthand flag: \"v\" in -v\n"},
      {"long version is the root's only", {"list", "--version"}, 1, "", "error: unknown flag: --version\n"},
      {"bad flag value",
       {"--help=maybe"},
       1,
       "",
       "error: invalid argument \"maybe\" for \"-h, --help\" flag: parsing \"maybe\": invalid syntax\n"},
      {"version long", {"--version"}, 0, ver, ""},
      {"version short", {"-v"}, 0, ver, ""},
      {"config", {"config"}, 1, "", "error: config: not implemented yet\n"},
      {"config with an argument", {"config", "zzz"}, 1, "", "error: config: not implemented yet\n"},
      {"config show", {"config", "show"}, 1, "", "error: config show: not implemented yet\n"},
      {"config show with arguments",
       {"config", "show", "x", "y"},
       1,
       "",
       "error: config show: not implemented yet\n"},
      {"flags before the command", {"-h", "--", "x"}, 1, "", "error: unknown command \"x\" for \"vorn\"\n"},
      {"completion needs a known shell",
       {"completion", "powershell"},
       1,
       "",
       "error: unknown command \"powershell\" for \"vorn completion\"\n"},
      {"help of an unknown command",
       {"help", "lsit"},
       1,
       "",
       "error: unknown command \"lsit\" for \"vorn\"\n\nDid you mean this?\n\tlist\n\n"},
  };
  Sandbox sb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunVorn(c.args, sb.env);
    EXPECT_EQ(r.status, c.status) << show(r);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Aliases reach the same handler as the name: whatever that handler does, the outputs match.
TEST(CommandLine, AliasesBehaveAsTheirCommand) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> name, alias;
  };
  const Case cases[] = {{{"list"}, {"ls"}},
                        {{"list"}, {"tabs"}},
                        {{"list", "extra"}, {"ls", "extra"}},
                        {{"rename", "nosuch1", "b"}, {"mv", "nosuch1", "b"}},
                        {{"help", "list"}, {"help", "ls"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alias[0]);
    auto want = RunVorn(c.name, sb.env), got = RunVorn(c.alias, sb.env);
    EXPECT_EQ(got.status, want.status) << show(got);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
  }
}

TEST(CommandLine, HelpGoesToStdoutAndRunsNothing) {
  Sandbox sb;
  auto root = RunVorn({"help"}, sb.env);
  ASSERT_EQ(root.status, 0) << show(root);
  EXPECT_EQ(root.err, "");
  EXPECT_TRUE(root.out.starts_with("vorn wraps your shell")) << root.out;
  // Every visible command once, sorted by name, with its short description; daemon left out.
  const std::vector<std::string> visible = {"attach",   "completion", "config",  "doctor", "help",
                                            "kill",     "kill-all",   "kill-server", "list", "login", "logout",
                                            "new",      "pair",       "phones",  "rename", "session",
                                            "uninstall", "unpair",    "update",  "whoami"};
  std::vector<std::string> listed;
  std::istringstream lines(root.out.substr(root.out.find("Available Commands:\n") + 20));
  for (std::string line; std::getline(lines, line) && !line.empty();)
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  EXPECT_EQ(listed, visible);
  EXPECT_NE(root.out.find("  new         Start a new mobile-ready session (tab)\n"), std::string::npos);
  EXPECT_NE(root.out.find("  -v, --version   version for vorn\n"), std::string::npos);
  EXPECT_EQ(root.out.find("\n  daemon"), std::string::npos);

  for (const auto& args : std::vector<std::vector<std::string>>{{"-h"}, {"--help"}, {"-h", "-v"}}) {
    auto r = RunVorn(args, sb.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, root.out) << args[0];
  }

  // Help of one command, however it is asked for, and before its argument rule or handler.
  const std::string listHelp =
      "List active sessions (tabs)\n\nUsage:\n  vorn list [flags]\n\nAliases:\n  list, ls, tabs\n\n"
      "Flags:\n  -h, --help   help for list\n      --json   print the tabs as JSON, with their attention and the tabs "
      "that ended\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"help", "list"},
                                                                {"list", "-h"},
                                                                {"-h", "list"},
                                                                {"ls", "--help"},
                                                                {"list", "x", "--help=true"}}) {
    auto r = RunVorn(args, sb.env);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.out, listHelp) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "");
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"new", "--help"},
                                                                {"attach", "-h"},
                                                                {"rename", "a", "b", "c", "-h"},
                                                                {"daemon", "--help"},
                                                                {"help", "daemon"}}) {
    auto r = RunVorn(args, sb.env, "", std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_TRUE(r.out.find("\nUsage:\n  vorn " + args[args[0] == "help" ? 1 : 0]) != std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(sb.RuntimeDir() + "/vorn.sock")) << "help started a daemon";

  auto config = RunVorn({"config", "--help"}, sb.env);
  EXPECT_EQ(config.out,
            "Edit or inspect configuration\n\nUsage:\n  vorn config [flags]\n  vorn config [command]\n\n"
            "Available Commands:\n  show        Print the current config\n\nFlags:\n  -h, --help   help for "
            "config\n\n"
            "Use \"vorn config [command] --help\" for more information about a command.\n");
}

// Help, version and scripts that could not be written are failures, not silent successes.
TEST(CommandLine, UnwritableOutputFails) {
  Sandbox sb;
  for (const char* args : {"completion bash", "--version", "help"}) {
    SCOPED_TRACE(args);
    auto r = testing::Run({"/bin/sh", "-c", testing::VornBinary() + " " + args + " >/dev/full"}, sb.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: write: No space left on device\n");
  }
}

// The scripts are checked by the shells themselves: syntax, then what they offer for a few command lines.
struct Completion : ::testing::Test {
  Sandbox sb;
  std::string script(const std::string& shell) {
    auto r = RunVorn({"completion", shell}, sb.env);
    EXPECT_EQ(r.status, 0) << show(r);
    EXPECT_EQ(r.err, "");
    auto path = sb.dir / ("vorn." + shell);
    testing::WriteFile(path, r.out);
    return path;
  }
  static bool have(const std::string& prog) { return ::access(prog.c_str(), X_OK) == 0; }
  // Words offered, one per line (descriptions after a tab or colon dropped), as a set.
  static std::set<std::string> words(const std::string& out) {
    std::set<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) got.insert(line.substr(0, line.find_first_of("\t:")));
    return got;
  }
  struct Case {
    std::string line;  // typed so far; the last word is the one being completed
    std::set<std::string> want;
  };
  static std::vector<Case> cases() {
    return {{"vorn con", {"config"}},
            {"vorn ",
             {"attach", "completion", "config", "doctor", "help", "kill", "kill-all", "kill-server", "list", "ls",
              "tabs",
              "login", "logout", "new", "pair", "phones", "rename", "mv", "session", "uninstall", "unpair", "update",
              "whoami"}},
            {"vorn d", {"doctor"}},
            {"vorn config ", {"show"}},
            {"vorn -v config s", {"show"}},
            {"vorn completion ", {"bash", "fish", "zsh"}},
            {"vorn help ki", {"kill", "kill-all", "kill-server"}},
            {"vorn ls ", {}},
            {"vorn nosuch ", {}},
            {"vorn --", {"--help", "--version"}},
            {"vorn mv --", {"--help"}},
            {"vorn kill-server --", {"--help", "--yes"}}};
  }
};

TEST_F(Completion, BashAcceptsAndCompletes) {
  auto path = script("bash");
  auto syntax = testing::Run({"/bin/bash", "-n", path}, sb.env);
  ASSERT_EQ(syntax.status, 0) << syntax.err;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.line);
    auto r = testing::Run(
        {"/bin/bash", "-c",
         "source \"$1\"; read -ra COMP_WORDS <<<\"$2\"; [[ $2 == *' ' ]] && COMP_WORDS+=(''); "
         "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); __vorn_complete; printf '%s\\n' \"${COMPREPLY[@]}\"",
         "_", path, c.line},
        sb.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(words(r.out), c.want);
  }
}

TEST_F(Completion, ZshAcceptsAndCompletes) {
  if (!have("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  auto path = script("zsh");
  auto syntax = testing::Run({"/usr/bin/zsh", "-n", path}, sb.env);
  ASSERT_EQ(syntax.status, 0) << syntax.err;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.line);
    // compsys itself needs a terminal; stand-ins for its two calls show what the script hands it,
    // narrowed by the typed prefix as compsys would.
    auto r = testing::Run({"/usr/bin/zsh", "-f", "-c",
                           "compdef() { :; }; _describe() { shift 3; local e; for e in ${(P)1}; do "
                           "[[ $e == ${words[CURRENT]}* ]] && print -r -- $e; done; }; source $1; "
                           "words=(${(s: :)2}); [[ $2 == *' ' ]] && words+=(''); CURRENT=${#words}; _vorn",
                           "_", path, c.line},
                          sb.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(words(r.out), c.want);
  }
}

TEST_F(Completion, FishAcceptsAndCompletes) {
  if (!have("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  auto path = script("fish");
  auto syntax = testing::Run({"/usr/bin/fish", "-n", path}, sb.env);
  ASSERT_EQ(syntax.status, 0) << syntax.err;
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.line);
    auto r = testing::Run(
        {"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; complete -C$argv[2]", path, c.line}, sb.env);
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = words(r.out);
    if (c.line.ends_with("--")) std::erase_if(got, [](const std::string& w) { return !w.starts_with("--"); });
    EXPECT_EQ(got, c.want);
  }
}

TEST(Suggestions, EditDistance) {
  struct Case {
    const char *a, *b;
    bool ignoreCase;
    std::size_t want;
  };
  const Case cases[] = {
      {"", "", false, 0},         {"", "abc", false, 3},        {"list", "list", false, 0},
      {"lsit", "list", false, 2}, {"lst", "list", false, 1},    {"kill", "kil", false, 1},
      {"LIST", "list", false, 4}, {"LIST", "list", true, 0},    {"attach", "atach", true, 1},
      {"new", "kill", false, 4},  {"deamon", "daemon", true, 2}};
  for (const auto& c : cases) EXPECT_EQ(EditDistance(c.a, c.b, c.ignoreCase), c.want) << c.a << " / " << c.b;
}

// The parser on a tree of its own, where the handler records what it was given.
struct Parser : ::testing::Test {
  std::unique_ptr<Command> root = std::make_unique<Command>();
  std::vector<std::string> ran;
  std::string printed;

  void SetUp() override {
    root->Use = "tool";
    root->Version = "1.2.3";
    root->Run = record("tool");
    auto add = [&](Command& parent, std::string use, ArgRule rule,
                   std::vector<std::string> aliases = {}) -> Command& {
      auto c = std::make_unique<Command>();
      c->Use = use;
      c->Short = "does " + use;
      c->Rule = rule;
      c->Aliases = std::move(aliases);
      c->Run = record(c->Name());
      return parent.AddCommand(std::move(c));
    };
    add(*root, "one <x>", ExactArgs(1), {"1"});
    add(*root, "any", AnyArgs());
    add(add(*root, "group", AnyArgs()), "leaf", MaximumNArgs(1));
    root->SetOut([this](std::string_view s) { printed += s; });
  }
  RunFunc record(std::string name) {
    return [this, name](Command&, const Args& args) -> base::Result<void> {
      std::string s = name;
      for (const auto& a : args) s += " [" + a + "]";
      ran.push_back(s);
      return {};
    };
  }
};

TEST_F(Parser, PicksTheCommandAndSeparatesFlagsFromArguments) {
  struct Case {
    std::vector<std::string> argv;
    std::string ran;  // empty: the handler must not run
    std::string err;
  };
  const Case cases[] = {
      {{}, "tool", ""},
      {{"one", "a"}, "one [a]", ""},
      {{"1", "a"}, "one [a]", ""},
      {{"any", "x", "-", "y"}, "any [x] [-] [y]", ""},
      {{"any", "--", "-h", "--bogus", "--"}, "any [-h] [--bogus] [--]", ""},
      {{"group", "leaf", "group"}, "leaf [group]", ""},
      {{"group", "x", "leaf"}, "group [x] [leaf]", ""},
      {{"any", "--", "one"}, "any [one]", ""},
      {{"one", "--help=false", "a"}, "one [a]", ""},
      {{"one", "-h", "a"}, "", ""},
      {{"one"}, "", "accepts 1 arg(s), received 0"},
      {{"group", "leaf", "a", "b"}, "", "accepts at most 1 arg(s), received 2"},
      {{"ony"}, "", "unknown command \"ony\" for \"tool\"\n\nDid you mean this?\n\tone\n\tany\n"},
      {{"--", "one"}, "", "unknown command \"one\" for \"tool\"\n\nDid you mean this?\n\tone\n\tany\n"},
      {{""}, "", "unknown command \"\" for \"tool\""},
      {{"any", "---x"}, "", "bad flag syntax: ---x"},
      {{"any", "-h=x"}, "", "invalid argument \"x\" for \"-h, --help\" flag: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.argv) trace += a + " ";
    SCOPED_TRACE(trace);
    ran.clear();
    auto r = root->Execute(c.argv);
    EXPECT_EQ(r ? "" : r.error().Message(), c.err);
    EXPECT_EQ(ran, c.ran.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.ran});
  }
}

TEST_F(Parser, HelpAndVersionPrintInsteadOfRunning) {
  ASSERT_TRUE(root->Execute({"-v"}));
  EXPECT_EQ(printed, "tool version 1.2.3\n");
  printed.clear();
  ASSERT_TRUE(root->Execute({"group", "leaf", "a", "b", "c", "--help"}));
  EXPECT_EQ(printed,
            "does leaf\n\nUsage:\n  tool group leaf [flags]\n\nFlags:\n  -h, --help   help for leaf\n");
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace vorn::cli
