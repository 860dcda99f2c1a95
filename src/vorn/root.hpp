#pragma once

// The command table: every command is plain data (name, usage, aliases, descriptions, argument rule,
// visibility, handler) in a tree under the root, and one parser that picks the command a command line
// names, checks its flags and arguments and runs it. Errors are returned, never printed; help, version
// and completion output goes to standard output. Main thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "vorn/handlers.hpp"

namespace vorn::cli {

// ArgRule is checked before a handler runs; the default accepts any number of positional arguments.
struct ArgRule {
  enum Kind { Any, Exactly, AtMost };
  Kind kind = Any;
  std::size_t n = 0;

  base::Result<void> Check(const Args& args) const;
};
inline ArgRule AnyArgs() { return {}; }
inline ArgRule ExactArgs(std::size_t n) { return {ArgRule::Exactly, n}; }
inline ArgRule MaximumNArgs(std::size_t n) { return {ArgRule::AtMost, n}; }

// A switch of one command ("--yes"), parsed like -h/--help and shown in its help and completion.
struct Flag {
  char Shorthand = 0;  // 0: only the long form
  std::string Name;
  std::string Usage;
};

class Command;
// A handler as the table holds it: it gets the selected command (for its context and output) and the
// positional arguments. An empty one makes a group command that only shows its help.
using RunFunc = std::function<base::Result<void>(Command& cmd, const Args& args)>;

class Command {
 public:
  std::string Use;                   // usage line; its first word is the name
  std::vector<std::string> Aliases;  // further names that select this command
  std::string Short;                 // one line for command lists
  std::string Long;                  // help text; Short when empty
  ArgRule Rule;
  bool Hidden = false;  // runs when named, left out of help, suggestions and completion
  RunFunc Run;
  std::string Version;      // root only: adds -v/--version
  std::vector<Flag> Flags;  // switches of this command alone, besides -h/--help

  Command() = default;
  Command(const Command&) = delete;  // children point at their parent
  Command& operator=(const Command&) = delete;

  std::string Name() const;
  std::string CommandPath() const;  // "vorn config show"
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command& AddCommand(std::unique_ptr<Command> child);

  bool Runnable() const { return static_cast<bool>(Run); }
  bool Visible() const { return !Hidden; }
  // Visible children, sorted by name, as help and completion list them.
  std::vector<const Command*> VisibleCommands() const;
  // The child named name or one of its aliases (hidden ones included), or null.
  Command* FindChild(std::string_view name) const;

  // Whether the last Execute set the flag of that name on this command.
  bool FlagOn(std::string_view name) const;
  // Every switch this command takes, -h/--help (and the root's -v/--version) first.
  std::vector<Flag> AllFlags() const;

  // The context handlers receive: a background context that never ends.
  const base::Context& Context() const { return Root().ctx_; }

  // Where help, version and completion output goes; standard output unless replaced (tests).
  void SetOut(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  base::Result<void> Print(std::string_view text);

  // Parses argv (the words after the program name) from this root and runs the command it names.
  base::Result<void> Execute(const std::vector<std::string>& argv);

  // The command a list of words names, and the words left for it; "unknown command" when the root
  // (or a group without a handler) is left with a word that names none of its children.
  struct Found {
    Command* cmd;
    std::vector<std::string> rest;
  };
  base::Result<Found> Find(const std::vector<std::string>& words);

  std::string HelpText() const;
  std::string UsageLine() const;

  // Adds help and completion under the root, as Execute does first (once; later calls do nothing).
  void AddDefaultCommands();

 private:
  std::string suggestionsFor(std::string_view typed) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  base::Context ctx_;
  std::function<void(std::string_view)> out_;
  bool defaultsAdded_ = false;
  std::vector<std::string> flagsOn_;
};

// Edit distance between a and b (insertions, deletions, substitutions), optionally ignoring ASCII case.
std::size_t EditDistance(std::string_view a, std::string_view b, bool ignoreCase);

// Completion scripts for the visible commands and aliases under root; shell is bash, zsh or fish.
std::string CompletionScript(const Command& root, std::string_view shell);

std::unique_ptr<Command> newRootCmd(std::string version);
std::unique_ptr<Command> newNewCmd();
std::unique_ptr<Command> newListCmd();
std::unique_ptr<Command> newAttachCmd();
std::unique_ptr<Command> newSessionCmd();
std::unique_ptr<Command> newKillCmd();
std::unique_ptr<Command> newKillAllCmd();
std::unique_ptr<Command> newKillServerCmd();
std::unique_ptr<Command> newRenameCmd();
std::unique_ptr<Command> newLoginCmd();
std::unique_ptr<Command> newLogoutCmd();
std::unique_ptr<Command> newWhoamiCmd();
std::unique_ptr<Command> newUninstallCmd();
std::unique_ptr<Command> newDoctorCmd();
std::unique_ptr<Command> newConfigCmd();
std::unique_ptr<Command> newUpdateCmd();
std::unique_ptr<Command> newDaemonCmd();

}  // namespace vorn::cli
