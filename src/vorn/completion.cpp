// Shell completion scripts, generated from the command table so they never drift from it. Each script
// walks the words typed so far through the same tree (names and aliases lead to a child, flags are
// skipped, any other word ends the walk) and offers the children and flags of where it ended.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "vorn/root.hpp"

namespace vorn::cli {
namespace {

// A place in the tree the walk can reach: the command, and the path that names its state.
struct Node {
  // Borrowed from the command tree, so the tree must outlive the node list.
  const Command* cmd;
  std::string state;
};

// Builds the path from the leaf up, putting each ancestor's name in front: bash under completion
// under vorn gives "vorn/completion/bash". The root's state is its bare name, which is the state
// all three scripts start from.
std::string stateOf(const Command& c) {
  std::string s = c.Name();
  for (const Command* p = c.Parent(); p; p = p->Parent()) s = p->Name() + "/" + s;
  return s;
}

// Every visible command, parents before children.
void collect(const Command& c, std::vector<Node>& out) {
  out.push_back({&c, stateOf(c)});
  // Only visible children are descended into, so a hidden command hides its whole subtree from the
  // scripts.
  for (const auto* child : c.VisibleCommands()) collect(*child, out);
}

// The primary name comes first, then the aliases; each of them leads to the same state, since
// stateOf uses the primary name alone.
std::vector<std::string> namesOf(const Command& c) {
  std::vector<std::string> out{c.Name()};
  out.insert(out.end(), c.Aliases.begin(), c.Aliases.end());
  return out;
}

// Single-quoted for sh, zsh and fish alike ('\'' closes, escapes and reopens).
std::string sq(const std::string& s) {
  // For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// One space-separated list for bash's compgen -W, such as "-y --yes"; a flag without a shorthand
// adds only its long form.
std::string flagWords(const Command& c) {
  std::string out;
  for (const auto& f : c.AllFlags()) {
    if (f.Shorthand) out += (out.empty() ? "-" : " -") + std::string(1, f.Shorthand);
    out += (out.empty() ? "--" : " --") + f.Name;
  }
  return out;
}

// What `help` completes: the root's own commands.
bool isHelp(const Command& c) { return c.Parent() && !c.Parent()->Parent() && c.Name() == "help"; }

// Only the offers are the root's for help: the walk gets no transitions for them, so after `help
// list` it has ended and nothing more is offered.
std::vector<const Command*> offered(const Command& c) {
  return isHelp(c) ? c.Root().VisibleCommands() : c.VisibleCommands();
}

std::string bashScript(const Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  const std::string fn = "__" + name;
  std::string walk, groups, offers;
  for (const auto& n : nodes) {
    // One case branch per name or alias: 'vorn:list' moves the state to 'vorn/list'.
    for (const auto* child : n.cmd->VisibleCommands())
      for (const auto& alias : namesOf(*child))
        walk += fmt::format("            {}) state={} ;;\n", sq(n.state + ":" + alias), sq(stateOf(*child)));
    // A catch-all for words that are no child's name. The star stays outside the quotes, or it
    // would match literally. A command without children gets no catch-all, so its arguments leave
    // the state alone and its flags are still offered after them.
    if (!n.cmd->VisibleCommands().empty() || isHelp(*n.cmd))
      groups += (groups.empty() ? "" : "|") + sq(n.state + ":") + "*";
    std::string words;
    for (const auto* child : offered(*n.cmd))
      for (const auto& alias : isHelp(*n.cmd) ? std::vector<std::string>{child->Name()} : namesOf(*child))
        words += (words.empty() ? "" : " ") + alias;
    offers +=
        fmt::format("        {}) words={} flags={} ;;\n", sq(n.state), sq(words), sq(flagWords(*n.cmd)));
  }
  // Doubled braces come out as single ones. Branch order matters, as the first match wins: flags
  // first, then the children, then the catch-alls, which would match the children's words too. An
  // emptied state matches no later branch, so words and flags stay empty. The loop stops before
  // COMP_CWORD because the word under the cursor is being completed, not walked.
  return fmt::format(R"(# bash completion for {0}
# Load it with: source <({0} completion bash)

{1}_complete() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} state={2} w i words='' flags=''
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${{COMP_WORDS[i]}}
        [[ $w == -- ]] && {{ state=; break; }}
        case "$state:$w" in
            *:-*) ;;
{3}            {4}) state= ;;
        esac
    done
    case "$state" in
{5}    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$flags" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
    fi
}}

complete -F {1}_complete {0}
)",
                     name, fn, sq(root.Name()), walk, groups, offers);
}

// _describe splits an entry into word and description at a colon, so colons within the description
// are escaped: "a: b" becomes "a\: b".
std::string zshDescribe(const std::string& s) {
  std::string out;
  for (char ch : s) out += ch == ':' ? std::string("\\:") : std::string(1, ch);
  return out;
}

std::string zshScript(const Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  std::string walk, groups, offers;
  for (const auto& n : nodes) {
    // The same transitions as in bash, with zsh's fully parenthesized patterns.
    for (const auto* child : n.cmd->VisibleCommands())
      for (const auto& alias : namesOf(*child))
        walk += fmt::format("            ({}) walk={} ;;\n", sq(n.state + ":" + alias), sq(stateOf(*child)));
    if (!n.cmd->VisibleCommands().empty() || isHelp(*n.cmd))
      groups += (groups.empty() ? "" : "|") + sq(n.state + ":") + "*";
    // Each entry is quoted as a whole, so a description with spaces remains one array element.
    std::string cmds;
    for (const auto* child : offered(*n.cmd))
      for (const auto& alias : isHelp(*n.cmd) ? std::vector<std::string>{child->Name()} : namesOf(*child))
        cmds += " " + sq(alias + ":" + zshDescribe(child->Short));
    std::string flags;
    for (const auto& f : n.cmd->AllFlags()) {
      if (f.Shorthand) flags += " " + sq(fmt::format("-{}:{}", f.Shorthand, zshDescribe(f.Usage)));
      flags += " " + sq(fmt::format("--{}:{}", f.Name, zshDescribe(f.Usage)));
    }
    offers += fmt::format("        ({}) cmds=({}) flags=({}) ;;\n", sq(n.state), cmds, flags);
  }
  // The walk starts at 2 because zsh arrays count from 1 and the first word is the program. The
  // closing test tells two ways of loading apart: autoloaded from $fpath, the file runs as the
  // function itself and must complete at once; sourced, it only registers the function.
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
# Load it with: source <({0} completion zsh), or save it as _{0} in a directory of $fpath

_{0}() {{
    local walk={1} w i
    local -a cmds flags
    for ((i = 2; i < CURRENT; i++)); do
        w=${{words[i]}}
        [[ $w == -- ]] && {{ walk=; break; }}
        case "$walk:$w" in
            (*:-*) ;;
{2}            ({3}) walk= ;;
        esac
    done
    case "$walk" in
{4}    esac
    if [[ ${{words[CURRENT]}} == -* ]]; then
        (( ${{#flags}} )) && _describe -t flags 'flag' flags
    else
        (( ${{#cmds}} )) && _describe -t commands 'command' cmds
    fi
    return 0
}}

if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)",
                     name, sq(root.Name()), walk, groups, offers);
}

std::string fishScript(const Command& root) {
  std::vector<Node> nodes;
  collect(root, nodes);
  const std::string name = root.Name();
  const std::string fn = "__" + name + "_state";
  std::string walk, groups, offers;
  for (const auto& n : nodes) {
    // Fish takes several patterns in one case, so a child and its aliases share a branch.
    for (const auto* child : n.cmd->VisibleCommands()) {
      std::string pats;
      for (const auto& alias : namesOf(*child)) pats += " " + sq(n.state + ":" + alias);
      walk += fmt::format("            case{}\n                set state {}\n", pats, sq(stateOf(*child)));
    }
    // Here the star belongs inside the quotes: switch matches the wildcard itself, while an
    // unquoted one would be expanded against file names.
    if (!n.cmd->VisibleCommands().empty() || isHelp(*n.cmd)) groups += " " + sq(n.state + ":*");
    // Quoted so that fish runs the walk at completion time, not when the script loads. Each offer
    // carries this condition, which takes the place of the closing case of the other two scripts.
    const std::string cond = sq(fmt::format("test ({}) = {}", fn, n.state));
    for (const auto* child : offered(*n.cmd))
      for (const auto& alias : isHelp(*n.cmd) ? std::vector<std::string>{child->Name()} : namesOf(*child))
        offers += fmt::format("complete -c {} -n {} -a {} -d {}\n", name, cond, sq(alias), sq(child->Short));
    for (const auto& f : n.cmd->AllFlags())
      offers += fmt::format("complete -c {} -n {}{} -l {} -d {}\n", name, cond,
                            f.Shorthand ? fmt::format(" -s {}", f.Shorthand) : "", f.Name, sq(f.Usage));
  }
  // A walk that ended is in state "_", which equals no command's path as long as the root has
  // another name, so no condition holds. The `complete -f` line turns off file names, which fish
  // would otherwise offer as well.
  return fmt::format(R"(# fish completion for {0}
# Load it with: {0} completion fish | source

function {1}
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l state {2}
    for w in $tokens
        if test "$w" = --
            set state _
            break
        end
        switch "$state:$w"
            case '*:-*'
{3}            case{4}
                set state _
        end
    end
    echo $state
end

complete -c {0} -f
{5})",
                     name, fn, sq(root.Name()), walk, groups, offers);
}

}  // namespace

// Shell names match exactly, in lower case; for any other the result is an empty string, which is
// the caller's only sign that there is no script.
std::string CompletionScript(const Command& root, std::string_view shell) {
  if (shell == "bash") return bashScript(root);
  if (shell == "zsh") return zshScript(root);
  if (shell == "fish") return fishScript(root);
  return {};
}

}  // namespace vorn::cli
