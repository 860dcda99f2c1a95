/*
 * Builds the `vorn` command tree and runs the command that the words of a command line name.
 * newRootCmd assembles the table, each node owning its children and pointing back to its parent.
 * Execute adds the help and completion commands, lets Find walk down the tree, has parseFlags
 * split the leftover words into flags and arguments, checks the argument count and calls the
 * handler. Handlers read their switches through FlagOn, which is filled just before they run.
 * Failures travel back as results instead of being printed here, and help, version and scripts go
 * out through Print.
 */
#include "vorn/root.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/io.hpp"
#include "base/quote.hpp"
#include "ui/ui.hpp"

namespace vorn::cli {

// Counts only positional words, since Execute calls this after parseFlags has taken the flags out.
// ExactArgs(1) with no word gives "accepts 1 arg(s), received 0".
base::Result<void> ArgRule::Check(const vorn::cli::Args& args) const {
  switch (kind) {
    case Any: return {};
    case Exactly:
      if (args.size() != n) return base::Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
      return {};
    case AtMost:
      if (args.size() > n)
        return base::Fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
      return {};
  }
  // Reached only when kind holds none of the values above; the arguments are then accepted.
  return {};
}

// Levenshtein distance by dynamic programming, keeping two rows instead of the whole table. An
// insertion, a deletion or a replacement costs 1, so "lst" is 1 away from "list", and the swapped
// letters of "lsit" make 2. Bytes are compared, not characters.
std::size_t EditDistance(std::string_view a, std::string_view b, bool ignoreCase) {
  auto fold = [ignoreCase](char c) {
    return ignoreCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  };
  // prev[j] is the cost of turning the part of a read so far into the first j bytes of b. Before
  // any byte of a is read that takes j insertions.
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Matching i bytes of a against an empty b takes i deletions.
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t subst = prev[j - 1] + (fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, subst});
    }
    // The finished row becomes prev, which is why the result is read from prev and not cur. With
    // an empty a the loop is skipped and prev still gives b.size().
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

namespace {

// The boolean spellings a flag value may take ("--help=false").
std::optional<bool> parseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// What parseFlags makes of the words: help and version stand apart because Execute answers them
// itself, before any handler runs.
struct ParsedFlags {
  bool help = false, version = false;
  std::vector<std::string> on;  // the command's own flags that are set
  std::vector<std::string> args;
};

// A lone "-" is a positional word. "--" passes this test too, so callers must look for it first.
bool isFlagToken(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

}  // namespace

// The first word of Use, so "attach <name|id>" is found as "attach" while help can still show the
// placeholders.
std::string Command::Name() const {
  auto sp = Use.find(' ');
  return sp == std::string::npos ? Use : Use.substr(0, sp);
}

// Joins the names from the root down, as in "vorn completion bash".
std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

// Takes ownership of child. The returned reference outlives later additions, because a growing
// vector moves the pointers and not the commands. The child keeps a plain pointer to this command,
// so this one must stay at its address.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The pointers are borrowed from children_, and the order is by name, not the order of adding.
std::vector<const Command*> Command::VisibleCommands() const {
  std::vector<const Command*> out;
  for (const auto& c : children_)
    if (c->Visible()) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Hidden children are found as well; hiding affects only listings and suggestions. Children are
// tried in the order they were added, name and aliases together, so an earlier child's alias wins
// over a later child's name.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& a : c->Aliases)
      if (a == name) return c.get();
  }
  return nullptr;
}

// Output set on the root serves the whole tree, so a subcommand's text goes to the same place as
// the root's.
base::Result<void> Command::Print(std::string_view text) {
  auto& root = Root();
  if (root.out_) {
    root.out_(text);
    return {};
  }
  // A script cut short (a full disk, say) must not pass for a whole one.
  return base::WriteAll(STDOUT_FILENO, base::AsBytes(text));
}

// Suggests visible names within two edits, ignoring case, or beginning with the typed text. "kil"
// brings up "kill" by distance, and "kill-all" and "kill-server" as prefixes. Aliases are not
// offered.
std::string Command::suggestionsFor(std::string_view typed) const {
  std::string out;
  if (typed.empty()) return out;  // every name begins with nothing; that suggests nothing
  for (const auto& c : children_) {
    if (!c->Visible()) continue;
    auto name = c->Name();
    if (EditDistance(typed, name, true) <= 2 || base::LowerASCII(name).starts_with(base::LowerASCII(typed)))
      out += "\t" + name + "\n";
  }
  // Stays empty without a match, so that Find can append the result to its message
  // unconditionally.
  return out.empty() ? out : "\n\nDid you mean this?\n" + out;
}

// Walks down the tree and returns the deepest command named, with the words that named no command
// in their original order. `completion --help bash` ends at bash with "--help" left over. Flags
// are not checked here, as which ones are valid depends on the command found.
base::Result<Command::Found> Command::Find(const std::vector<std::string>& words) {
  Command* cmd = this;
  std::vector<std::string> rest;
  bool descending = true, afterDashes = false;
  for (const auto& w : words) {
    if (!afterDashes && w == "--") {
      afterDashes = true;
      // Kept in rest, because parseFlags must also see where the flags end.
      rest.push_back(w);
      continue;
    }
    bool positional = afterDashes || !isFlagToken(w);
    // Only words before "--" name commands; flags may come before, between or after them.
    if (descending && positional && !afterDashes) {
      if (auto* child = cmd->FindChild(w)) {
        cmd = child;
        continue;
      }
    }
    // The first word that names no child ends the descent, so in `help config show` both later
    // words stay arguments of help, even though they name commands.
    if (positional) descending = false;
    rest.push_back(w);
  }
  // The root takes no arguments, and a group without a handler only has its children: a word left
  // over for either is a mistyped command.
  if (!cmd->parent_ || !cmd->Runnable()) {
    // Looks for the first leftover positional word. After "--" even a word like "-x" counts as
    // one, while a flag before it is left for parseFlags to judge.
    bool dashes = false;
    for (const auto& w : rest) {
      if (!dashes && w == "--") {
        dashes = true;
        continue;
      }
      if (!dashes && isFlagToken(w)) continue;
      return base::Fail(fmt::format("unknown command {} for {}{}", base::Quote(w),
                                    base::Quote(cmd->CommandPath()), cmd->suggestionsFor(w)));
    }
  }
  return Found{cmd, std::move(rest)};
}

namespace {

// Flags in the manner of POSIX and GNU: long "--name[=value]", short groups "-hv", "--" ends them.
// Every flag of ours is a switch, so no flag takes the next word as its value.
base::Result<ParsedFlags> parseFlags(const Command& cmd, const std::vector<std::string>& words) {
  const std::vector<Flag> defs = cmd.AllFlags();
  ParsedFlags out;
  // Applies one switch; no value means on. Errors name the flag with its shorthand if it has one.
  auto set = [&](const Flag& f, std::optional<std::string_view> value) -> base::Result<void> {
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b)
        return base::Fail(fmt::format(
            "invalid argument {} for {} flag: parsing {}: invalid syntax", base::Quote(*value),
            base::Quote(f.Shorthand ? fmt::format("-{}, --{}", f.Shorthand, f.Name) : "--" + f.Name),
            base::Quote(*value)));
      on = *b;
    }
    if (f.Name == "help") out.help = on;
    else if (f.Name == "version") out.version = on;
    else {
      // The last mention wins: `--json --json=false` leaves json off, and a repeated flag is
      // listed once.
      std::erase(out.on, f.Name);
      if (on) out.on.push_back(f.Name);
    }
    return {};
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    if (w == "--") {
      // Everything after "--" is taken as it stands, further "--" words included.
      out.args.insert(out.args.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (!isFlagToken(w)) {
      out.args.push_back(w);
      continue;
    }
    if (w.starts_with("--")) {
      // The name has at least one character, since "--" alone was handled above; name[0] relies on
      // that order.
      std::string_view name = std::string_view(w).substr(2);
      if (name[0] == '-' || name[0] == '=')
        return base::Fail(fmt::format("bad flag syntax: {}", base::Escape(w)));
      // Tells "--json", which is on, from "--json=", whose empty value parseBool refuses.
      std::optional<std::string_view> value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      auto it = std::find_if(defs.begin(), defs.end(), [&](const Flag& f) { return name == f.Name; });
      if (it == defs.end()) return base::Fail(fmt::format("unknown flag: --{}", base::Escape(name)));
      if (auto r = set(*it, value); !r) return base::Fail(r.error());
      continue;
    }
    std::string_view shorts = std::string_view(w).substr(1);
    // Goes through a group letter by letter: "-hv" sets h, then v.
    while (!shorts.empty()) {
      char c = shorts[0];
      auto it = std::find_if(defs.begin(), defs.end(),
                             [&](const Flag& f) { return f.Shorthand && c == f.Shorthand; });
      if (it == defs.end())
        return base::Fail(fmt::format("unknown shorthand flag: {} in -{}", base::Quote(std::string(1, c)),
                                      base::Escape(shorts)));
      // "-y=false" gives everything after the sign to y and ends the group. In "-y=" nothing
      // follows the sign, so the loop goes on to look up "=" as a shorthand and fails.
      if (shorts.size() > 2 && shorts[1] == '=') {
        if (auto r = set(*it, shorts.substr(2)); !r) return base::Fail(r.error());
        break;
      }
      if (auto r = set(*it, std::nullopt); !r) return base::Fail(r.error());
      shorts.remove_prefix(1);
    }
  }
  return out;
}

// Pads to width in bytes; a longer string is returned whole, not cut.
std::string rpad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// Lets HelpText put its own blank line after a description, however that text ends.
std::string trimRight(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

}  // namespace

// Takes the long name without dashes. Execute fills the list before calling Run, so the answer
// holds inside a handler; help and version are not in it.
bool Command::FlagOn(std::string_view name) const {
  return std::find(flagsOn_.begin(), flagsOn_.end(), name) != flagsOn_.end();
}

// Help comes first and the command's own flags last. parseFlags takes the first match, so an own
// flag with the shorthand h, or v where Version is set, would be out of reach.
std::vector<Flag> Command::AllFlags() const {
  std::vector<Flag> out{{'h', "help", "help for " + Name()}};
  if (!Version.empty()) out.push_back({'v', "version", "version for " + Name()});
  out.insert(out.end(), Flags.begin(), Flags.end());
  return out;
}

// Takes the whole of Use, not just the name, to show the placeholders: "vorn attach <name|id>
// [flags]".
std::string Command::UsageLine() const {
  std::string line = parent_ ? parent_->CommandPath() + " " + Use : Use;
  return line + " [flags]";
}

std::string Command::HelpText() const {
  std::string out;
  if (auto text = trimRight(Long.empty() ? Short : Long); !text.empty()) out += text + "\n\n";
  auto visible = VisibleCommands();
  // A command with both a handler and visible children, like the root, gets two usage lines.
  out += "Usage:";
  if (Runnable()) out += "\n  " + UsageLine();
  if (!visible.empty()) out += "\n  " + CommandPath() + " [command]";
  if (!Aliases.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& a : Aliases) out += ", " + a;
  }
  if (!visible.empty()) {
    // The name column is at least 11 wide, which is the length of "kill-server". Hidden children
    // count towards the width although they are not listed.
    std::size_t pad = 11;
    for (const auto& c : children_) pad = std::max(pad, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const auto* c : visible) out += "\n  " + rpad(c->Name(), pad) + " " + c->Short;
  }
  // Aligned as "  -h, --help<pad>   help for x", the widest flag setting the column.
  std::vector<std::pair<std::string, std::string>> flags;
  for (const auto& f : AllFlags())
    flags.push_back(
        {f.Shorthand ? fmt::format("  -{}, --{}", f.Shorthand, f.Name) : "      --" + f.Name, f.Usage});
  // For pair, the "--watch-only" entry is 18 wide with its six leading spaces and "  -h, --help"
  // is 12, so help gets 6 spaces of padding and both descriptions start in one column.
  std::size_t width = 0;
  for (const auto& f : flags) width = std::max(width, f.first.size());
  out += "\n\nFlags:";
  for (const auto& [flag, usage] : flags) out += "\n" + rpad(flag, width) + "   " + usage;
  if (!visible.empty())
    out +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  return out + "\n";
}

void Command::AddDefaultCommands() {
  // Execute calls this on each run; without the guard a second run would add both commands again.
  if (defaultsAdded_) return;
  defaultsAdded_ = true;

  auto help = std::make_unique<Command>();
  help->Use = "help [command]";
  help->Short = "Help about any command";
  help->Long = fmt::format(
      "Help shows the help of any command.\nType {} help [path to command] for full details.", Name());
  // Resolves its arguments from the root as if they had been typed directly, so a mistyped name
  // gets the same error and suggestions. Without arguments Find returns the root, and its help is
  // printed.
  help->Run = [](Command& cmd, const vorn::cli::Args& args) -> base::Result<void> {
    auto found = cmd.Root().Find(args);
    if (!found) return base::Fail(found.error());
    return cmd.Print(found->cmd->HelpText());
  };
  AddCommand(std::move(help));

  // Has no Run: `vorn completion` alone prints its help, and Find refuses an unknown shell name as
  // a mistyped command.
  auto completion = std::make_unique<Command>();
  completion->Use = "completion";
  completion->Short = "Generate the autocompletion script for the specified shell";
  completion->Long = fmt::format(
      "Generate the autocompletion script for {} for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.",
      Name());
  struct Shell {
    const char* name;
    const char* how;
  };
  // The how texts are format patterns: {0} becomes the program's name, and literal braces must be
  // doubled, so "${{fpath[1]}}" prints as "${fpath[1]}".
  const Shell shells[] = {
      {"bash",
       "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n\n"
       "This script depends on the 'bash-completion' package for automatic loading only."},
      {"zsh",
       "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
       "To load completions for every new session, save the script as _{0} in a directory of $fpath:\n\n"
       "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
       "Shell completion must be enabled in your environment (autoload -U compinit; compinit)."},
      {"fish",
       "To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion fish > ~/.config/fish/completions/{0}.fish"},
  };
  for (const auto& sh : shells) {
    auto c = std::make_unique<Command>();
    c->Use = sh.name;
    c->Short = fmt::format("Generate the autocompletion script for {}", sh.name);
    c->Long = fmt::format("Generate the autocompletion script for the {} shell.\n\n", sh.name) +
              fmt::format(fmt::runtime(sh.how), Name());
    c->Rule = ExactArgs(0);
    // The lambda holds its own copy of the name, because shells is gone by the time Run is called.
    c->Run = [shell = std::string(sh.name)](Command& cmd, const vorn::cli::Args&) -> base::Result<void> {
      return cmd.Print(CompletionScript(cmd.Root(), shell));
    };
    completion->AddCommand(std::move(c));
  }
  // Moving the unique_ptr leaves the Command at its address, so the shells' parent pointers stay
  // valid.
  AddCommand(std::move(completion));
}

// argv starts after the program name; Find would take that name for an unknown command. The result
// is the handler's own, or the first failure on the way to it.
base::Result<void> Command::Execute(const std::vector<std::string>& argv) {
  auto& root = Root();
  root.AddDefaultCommands();
  auto found = root.Find(argv);
  if (!found) return base::Fail(found.error());
  Command& cmd = *found->cmd;
  // Flags belong to the command found, wherever they stand: `vorn --json list` equals `vorn list
  // --json`.
  auto flags = parseFlags(cmd, found->rest);
  if (!flags) return base::Fail(flags.error());
  cmd.flagsOn_ = flags->on;
  // Comes before the argument check, so `vorn kill --help` works without naming a tab. Help also
  // wins when version is given too.
  if (flags->help || !cmd.Runnable()) return cmd.Print(cmd.HelpText());
  if (flags->version) return cmd.Print(fmt::format("{} version {}\n", cmd.Name(), cmd.Version));
  if (auto r = cmd.Rule.Check(flags->args); !r) return r;
  return cmd.Run(cmd, flags->args);
}

// The table.

namespace {

// Adapts a handler that needs no flags. Those that do, such as runList, get a lambda of their own
// that reads FlagOn.
RunFunc wrap(Handler h) {
  return [h](Command& cmd, const vorn::cli::Args& args) { return h(cmd.Context(), args); };
}

// Fills the fields common to the table; Long, Flags and Hidden are set by the caller on the
// result.
std::unique_ptr<Command> command(std::string use, std::string shortText, ArgRule rule, RunFunc run,
                                 std::vector<std::string> aliases = {}) {
  auto c = std::make_unique<Command>();
  c->Use = std::move(use);
  c->Short = std::move(shortText);
  c->Rule = rule;
  c->Run = std::move(run);
  c->Aliases = std::move(aliases);
  return c;
}

// Makes the command fail with an error when run, while it still appears in help and takes its
// arguments.
RunFunc notImplemented(std::string name) {
  return [name](Command&, const vorn::cli::Args&) -> base::Result<void> {
    return base::Fail(ui::NotImplemented(name));
  };
}

}  // namespace

std::unique_ptr<Command> newNewCmd() {
  return command("new [name]", "Start a new mobile-ready session (tab)", MaximumNArgs(1), wrap(runNewCmd));
}
std::unique_ptr<Command> newListCmd() {
  // Shorthand 0, as on the json flag below, means the flag has a long form only.
  auto c = command("list", "List active sessions (tabs)", AnyArgs(),
                   [](Command& cmd, const vorn::cli::Args& args) {
                     return runList(cmd.Context(), args, cmd.FlagOn("json"));
                   },
                   {"ls", "tabs"});
  c->Flags.push_back({0, "json", "print the tabs as JSON, with their attention and the tabs that ended"});
  return c;
}
std::unique_ptr<Command> newAttachCmd() {
  return command("attach <name|id>", "Attach to an existing tab", ExactArgs(1), wrap(runAttach));
}
std::unique_ptr<Command> newSessionCmd() {
  return command("session", "Show info about the current session", AnyArgs(), wrap(runSession));
}
std::unique_ptr<Command> newKillCmd() {
  return command("kill <name|id>", "Terminate a tab", ExactArgs(1), wrap(runKill));
}
std::unique_ptr<Command> newKillAllCmd() {
  // A command beside kill, not below it: `vorn kill all` reaches runKill with the argument "all".
  return command("kill-all", "Terminate all active tabs", AnyArgs(), wrap(runKillAll));
}
std::unique_ptr<Command> newKillServerCmd() {
  auto c = command("kill-server", "Stop the daemon, ending every tab", AnyArgs(),
                   [](Command& cmd, const vorn::cli::Args& args) {
                     return runKillServer(cmd.Context(), args, cmd.FlagOn("yes"));
                   });
  c->Long =
      "Stop the daemon, ending every tab and the relay to your phone. It asks first when tabs are running;\n"
      "--yes stops without asking (scripts). Use it to start over with a newly installed vorn or new\n"
      "environment variables: the next `vorn new` starts a fresh daemon. Under systemd, stop the unit\n"
      "instead (systemctl --user stop vorn).";
  c->Flags.push_back({'y', "yes", "stop without asking, even when tabs are running"});
  return c;
}
std::unique_ptr<Command> newRenameCmd() {
  // Exactly two words, so a name with spaces must be quoted in the shell.
  return command("rename <name|id> <new-name>", "Rename a tab", ExactArgs(2), wrap(runRename), {"mv"});
}
std::unique_ptr<Command> newLoginCmd() {
  return command("login", "Sign in with your email (OTP)", AnyArgs(), wrap(runLogin));
}
std::unique_ptr<Command> newLogoutCmd() {
  return command("logout", "Sign out and remove credentials", AnyArgs(), wrap(runLogout));
}
std::unique_ptr<Command> newWhoamiCmd() {
  return command("whoami", "Show the signed-in user", AnyArgs(), wrap(runWhoami));
}
std::unique_ptr<Command> newUninstallCmd() {
  return command("uninstall", "Remove vorn from this machine", AnyArgs(), wrap(runUninstall));
}
std::unique_ptr<Command> newDoctorCmd() {
  return command("doctor", "Diagnose common issues", AnyArgs(), wrap(runDoctor));
}
std::unique_ptr<Command> newPhonesCmd() {
  return command("phones", "List the phones paired with this machine", AnyArgs(), wrap(runPhones));
}
std::unique_ptr<Command> newPairCmd() {
  auto c = command(
      "pair", "Pair a phone with this machine: a link and QR code to open on it", ExactArgs(0),
      [](Command& cmd, const Args& args) { return runPair(cmd.Context(), args, cmd.FlagOn("watch-only")); });
  c->Flags.push_back(
      {0, "watch-only", "the phone may watch the tabs but not type, resize, make or close them"});
  // The 5 minutes are fixed text here, whereas runPair prints the time the daemon sends; a change
  // of the daemon's limit needs this text changed too.
  c->Long =
      "Pair prints a link to the phone page, and the same as a QR code, holding a one-time secret valid\n"
      "for 5 minutes. Open it on the phone: the page proves the secret, and pair shows the phone's name and\n"
      "fingerprint and asks you to confirm before the phone is stored. It ends on your answer, when the\n"
      "5 minutes are over, or on Ctrl+C, and the secret ends with it. Paired phones: `vorn phones`.\n"
      "With --watch-only the daemon refuses the phone's typing, resizing and changes to tabs.";
  return c;
}
std::unique_ptr<Command> newUnpairCmd() {
  // runUnpair reads args.at(0) without checking the count, so it depends on this rule.
  return command("unpair <name>", "Remove a paired phone; its links end", ExactArgs(1), wrap(runUnpair));
}
std::unique_ptr<Command> newConfigCmd() {
  // Having a handler makes this group runnable, so Find lets an unknown word after `config`
  // through to it as an argument.
  auto config = command("config", "Edit or inspect configuration", AnyArgs(), notImplemented("config"));
  config->AddCommand(command("show", "Print the current config", AnyArgs(), notImplemented("config show")));
  return config;
}
std::unique_ptr<Command> newUpdateCmd() {
  return command("update", "Update vorn to the latest version", AnyArgs(), wrap(runUpdate));
}
std::unique_ptr<Command> newDaemonCmd() {
  auto c = command("daemon", "Run the vorn daemon (internal)", AnyArgs(), wrap(runDaemon));
  // Left out of help and suggestions, but `vorn daemon` still runs.
  c->Hidden = true;
  return c;
}

// AnyArgs does not let words reach runDefault: Find already refuses any word left over for the
// root, even after "--".
std::unique_ptr<Command> newRootCmd(std::string version) {
  auto root = command("vorn", "A terminal made ready for your phone, for coding with AI assistants",
                      AnyArgs(), wrap(runDefault));
  root->Long = "vorn wraps your shell in a native session multiplexer and relays it to your phone.";
  // Only the root is given a version here, so -v and --version are unknown flags to the
  // subcommands.
  root->Version = std::move(version);
  // The list works because these functions share one signature; one that takes a parameter has to
  // be added separately. Their order is the order of suggestions, while help sorts by name.
  for (auto* make :
       {newNewCmd, newListCmd, newAttachCmd, newSessionCmd, newKillCmd, newKillAllCmd, newKillServerCmd,
        newRenameCmd, newLoginCmd, newLogoutCmd, newWhoamiCmd, newUninstallCmd, newDoctorCmd, newPairCmd,
        newPhonesCmd, newUnpairCmd, newConfigCmd, newUpdateCmd, newDaemonCmd})
    root->AddCommand(make());
  return root;
}

}  // namespace vorn::cli
