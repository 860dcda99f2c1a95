/*
 * Builds the two manual pages as roff text, returned as strings. VornPage walks the command tree
 * through commandEntries and adds fixed sections, while ServerPage reads plain help text line by
 * line and infers the structure from indentation and blanks. Both start with header and pass the
 * text they are given through Escape before placing it between roff macros.
 */
#include "man/manpage.hpp"

#include <fmt/format.h>

#include <sstream>
#include <vector>

namespace vorn::man {
namespace {

// Only the version is escaped; the other arguments go out as they are. Version 1-2 of vorn gives
// .TH VORN 1 "" "vorn 1\-2" "User Commands", with the date left empty.
std::string header(std::string_view title, int section, std::string_view program, std::string_view version,
                   std::string_view manual) {
  return fmt::format(".TH {} {} \"\" \"{} {}\" \"{}\"\n", title, section, program, Escape(version), manual);
}

// Help text as roff paragraphs: a blank line separates them, and the line ends inside one are the help's
// own wrapping, which man redoes for its width. Each paragraph starts with sep.
std::string paragraphs(std::string_view text, std::string_view sep = ".PP\n") {
  std::string out, para;
  std::istringstream in{std::string(text)};
  // An empty para writes nothing, so several blank lines in a row still make one break. Escaping
  // the joined paragraph is enough, since its inner lines no longer start a line.
  auto flush = [&] {
    if (!para.empty()) out += std::string(sep) + Escape(para) + "\n";
    para.clear();
  };
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) flush();
    else para += (para.empty() ? "" : " ") + line;
  }
  // The last paragraph usually has no blank line after it to write it out.
  flush();
  return out;
}

std::string flagEntry(const cli::Flag& f) {
  std::string out = ".TP\n";
  if (f.Shorthand) out += fmt::format("\\fB\\-{}\\fR, ", f.Shorthand);
  return out + fmt::format("\\fB\\-\\-{}\\fR\n{}\n", Escape(f.Name), Escape(f.Usage));
}

// Goes depth first, so the entries of subcommands follow directly after their parent's.
void commandEntries(const cli::Command& cmd, std::string& out) {
  for (const auto* c : cmd.VisibleCommands()) {
    // A direct child of the root shows its Use alone; one level deeper the parent's name goes in
    // front, so "sub" under "group" becomes "group sub".
    const std::string use =
        c->Parent() && c->Parent()->Parent() ? c->Parent()->Name() + " " + c->Use : c->Use;
    if (c->Runnable()) {
      out += fmt::format(".TP\n.B vorn {}\n{}\n", Escape(use), Escape(c->Short));
      if (!c->Aliases.empty()) {
        std::string aliases;
        for (const auto& a : c->Aliases) aliases += (aliases.empty() ? "" : ", ") + a;
        out += fmt::format(".br\nAliases: {}.\n", Escape(aliases));
      }
      // The long text is printed only where it adds something to the short one.
      if (!c->Long.empty() && c->Long != c->Short && c->Name() != "help" &&
          c->Parent()->Name() != "completion")
        out += paragraphs(c->Long, ".sp 0.5\n");
      for (const auto& f : c->Flags)
        out += fmt::format(".br\n\\fB{}\\-\\-{}\\fR: {}\n",
                           f.Shorthand ? fmt::format("\\-{}, ", f.Shorthand) : std::string(), Escape(f.Name),
                           Escape(f.Usage));
    }
    // Outside the Runnable test, so a command that only groups others gets no entry but its
    // children still do.
    commandEntries(*c, out);
  }
}

}  // namespace

// Turns "--now" into "\-\-now" and ".x" into "\&.x". Text must pass through only once, as a second
// pass would escape the added backslashes too.
std::string Escape(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\') out += "\\e";
    else if (ch == '-') out += "\\-";
    else out += ch;
  }
  // Only the first character is guarded, so the text must be a single output line.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string VornPage(const cli::Command& root, std::string_view version) {
  std::string out = header("VORN", 1, "vorn", version, "User Commands");
  out += fmt::format(".SH NAME\nvorn \\- {}\n", Escape(root.Short));
  out += ".SH SYNOPSIS\n.B vorn\n[\\fIcommand\\fR] [\\fIarguments\\fR] [\\fIflags\\fR]\n";
  out += ".SH DESCRIPTION\n" + paragraphs(root.Long);
  out +=
      ".PP\nWithout a command, vorn starts a new tab with an automatic name and attaches to it, as\n"
      ".B vorn new\ndoes. The first command that needs the daemon starts it in the background; shells in\n"
      "tabs inherit the environment of the process that started it.\n";
  out += ".SH COMMANDS\n";
  commandEntries(root, out);
  out += ".SH OPTIONS\n";
  for (const auto& f : root.AllFlags()) out += flagEntry(f);
  out += ".PP\nEvery command takes \\fB\\-h\\fR, \\fB\\-\\-help\\fR.\n";
  // This literal does not go through Escape, so its roff escapes are written by hand.
  out += R"(.SH ENVIRONMENT
.TP
.B VORN_SESSION, VORN_SESSION_ID
Set in every tab: its name and its id.
.TP
.B VORN_RELAY_URL
Replaces server.url for the daemon's relay.
.TP
.B XDG_CONFIG_HOME, XDG_RUNTIME_DIR, XDG_STATE_HOME
Where the files below live.
.SH FILES
.TP
.I ~/.config/vorn/config.toml
Settings (optional); \fIcredentials\fR beside it holds the sign-in (mode 0600).
.TP
.I $XDG_RUNTIME_DIR/vorn/vorn.sock
The daemon's socket.
.TP
.I ~/.local/state/vorn/daemon.log
The log of a daemon started in the background.
.TP
.I /usr/lib/systemd/user/vorn.service
A user unit that runs the daemon under systemd:
.B systemctl \-\-user enable \-\-now vorn
and
.B loginctl enable\-linger
keep tabs running across logouts.
.SH EXIT STATUS
0 on success, 1 with one line on standard error otherwise.
.SH SEE ALSO
.BR vorn\-server (8),
.BR tmux (1)
)";
  return out;
}

std::string ServerPage(std::string_view helpText, std::string_view version) {
  std::string out = header("VORN-SERVER", 8, "vorn-server", version, "System Administration");
  std::istringstream in{std::string(helpText)};
  std::string line;
  std::getline(in, line);
  auto colon = line.find(": ");
  // A first line "name: does this" gives "does this"; without ": " the whole line is used.
  out += fmt::format(".SH NAME\nvorn\\-server \\- {}\n",
                     Escape(colon == std::string::npos ? line : line.substr(colon + 2)));
  out += ".SH DESCRIPTION\n";
  // Entries are lines indented by two that hold a run of blanks between a term and its text; a line
  // indented further continues the text; anything else is a paragraph line.
  bool inEntry = false, inPara = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      // A blank line ends the entry or paragraph, so the next plain line opens a new one.
      inEntry = inPara = false;
      continue;
    }
    if (line.ends_with(":") && !line.starts_with(" ")) {
      out += ".SS " + Escape(line.substr(0, line.size() - 1)) + "\n";
      inEntry = inPara = false;
      continue;
    }
    std::size_t indent = line.find_first_not_of(' ');
    std::string body = line.substr(indent);
    auto gap = body.find("  ");
    // In "  --config FILE  the file" the body's gap is at 13 and the text at 15, giving the term
    // "--config FILE" and the text "the file".
    if (indent == 2 && gap != std::string::npos) {
      auto text = body.find_first_not_of(' ', gap);
      out += ".TP\n.B " + Escape(body.substr(0, gap)) + "\n" + Escape(body.substr(text)) + "\n";
      inEntry = true;
    } else if (indent == 2 && body.starts_with("-")) {  // a term too long for its text's column
      // With inEntry set, the indented lines that follow become this term's text.
      out += ".TP\n.B " + Escape(body) + "\n";
      inEntry = true;
    } else if (inEntry || inPara) {
      // Written without a macro, so roff joins the line to the entry or paragraph before it.
      out += Escape(body) + "\n";
    } else {
      out += ".PP\n" + Escape(body) + "\n";
      inPara = true;
    }
  }
  out += R"(.SH FILES
.TP
.I /etc/vorn\-server/config.toml
The settings of the packaged service (\fB\-\-config\fR).
.TP
.I /var/lib/vorn\-server
Its state: generated secrets and the revocation list.
.TP
.I /lib/systemd/system/vorn\-server.service
Runs the service under systemd:
.B systemctl enable \-\-now vorn\-server
.SH SEE ALSO
.BR vorn (1)
)";
  return out;
}

}  // namespace vorn::man
