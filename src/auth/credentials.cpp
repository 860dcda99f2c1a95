/*
 * Keeps one sign-in record as a small TOML file in the config directory. Load reads the text and
 * passes it through Parse to FromTable; Save goes the other way, through Encode into a temporary
 * file renamed over the target. An empty string and an absent key mean the same in both
 * directions, so a record reads back as it was written. Failures travel as Result values that name
 * the step or the key at fault.
 */
#include "auth/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <toml++/toml.h>

#include "auth/from_toml.hpp"
#include "base/files.hpp"
#include "base/io.hpp"
#include "config/config.hpp"

namespace vorn::auth {
namespace {

const char* const fileName = "credentials";

// A TOML basic string with the escapes TOML requires and nothing more.
void appendBasicString(std::string& out, const std::string& v) {
  out += '"';
  // Unsigned, so UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they would
  // test below 0x20 and be escaped.
  for (unsigned char ch : v) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) out += fmt::format("\\u{:04x}", ch);
        else out += static_cast<char>(ch);
    }
  }
  out += '"';
}

void appendLine(std::string& out, const char* key, const std::string& v) {
  if (v.empty()) return;
  out += key;
  out += " = ";
  appendBasicString(out, v);
  out += '\n';
}

base::Result<void> decodeKey(const toml::table& doc, const char* key, std::string& out) {
  const toml::node* n = doc.get(key);
  // A missing key is success and leaves out as it was, which is how a field that appendLine
  // skipped comes back empty.
  if (n == nullptr) return {};
  if (!n->is_string())
    return base::Fail(fmt::format("toml: line {}: {}: cannot decode non-string value into string",
                                  n->source().begin.line, key));
  out = n->as_string()->get();
  return {};
}

// Removes the temporary file on every way out unless it has been renamed into place.
struct TempGuard {
  std::string path;
  int fd = -1;
  ~TempGuard() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<std::string> path() {
  auto dir = config::Dir();
  if (!dir) return base::Fail(dir.error());
  return config::JoinPath(*dir, fileName);
}

std::string Encode(const Credentials& c) {
  std::string out;
  appendLine(out, "email", c.Email);
  appendLine(out, "user_id", c.UserID);
  appendLine(out, "user_jwt", c.UserJWT);
  appendLine(out, "device_id", c.DeviceID);
  appendLine(out, "device_jwt", c.DeviceJWT);
  return out;
}

base::Result<Credentials> Parse(std::string_view text, std::string_view source) {
  // The result is tested, not caught, so this relies on toml++ being built without exceptions.
  auto parsed = toml::parse(text, source);
  if (!parsed)
    return base::Fail(
        fmt::format("toml: line {}: {}", parsed.error().source().begin.line, parsed.error().description()));
  return FromTable(parsed.table());
}

base::Result<Credentials> FromTable(const toml::table& doc) {
  Credentials c;
  // These keys must match those in Encode. Other keys in the document are ignored, and the first
  // key of the wrong type fails the whole record.
  for (auto [key, field] : {std::pair{"email", &c.Email},
                            {"user_id", &c.UserID},
                            {"user_jwt", &c.UserJWT},
                            {"device_id", &c.DeviceID},
                            {"device_jwt", &c.DeviceJWT}}) {
    if (auto r = decodeKey(doc, key, *field); !r) return base::Fail(r.error());
  }
  return c;
}

base::Result<Credentials> Load() {
  auto p = path();
  if (!p) return base::Fail(p.error());
  auto data = base::ReadWholeFile(*p);
  if (!data) {
    // Only a missing file reads as signed out; a permission or read error is reported.
    if (data.error().Errno() == ENOENT) return Credentials{};
    return base::Fail(data.error());
  }
  return Parse(*data, *p);
}

base::Result<void> Save(const Credentials& c) {
  auto dir = config::Dir();
  if (!dir) return base::Fail(dir.error());
  if (auto r = base::MakeDirs(*dir, 0700); !r) return r;
  std::string target = config::JoinPath(*dir, fileName);

  // The new file takes the old one's mode, so a user's tighter (or looser) choice survives a save.
  mode_t mode = 0600;
  struct stat st {};
  // The mask drops the file type: st_mode 0100640 gives 0640. If stat fails, 0600 stands.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  TempGuard tmp;
  // Made beside the target because rename cannot cross file systems.
  std::string tmpl = target + ".tmp-XXXXXX";
  tmp.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (tmp.fd < 0)
    return base::Fail(base::Error::FromErrno(errno, "create " + *dir + "/" + fileName + ".tmp"));
  // Set only once the file exists; mkostemp has replaced the X's in tmpl with the real name.
  tmp.path = tmpl;
  if (::fchmod(tmp.fd, mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod " + tmp.path));

  std::string data = Encode(c);
  if (auto r = base::WriteAll(tmp.fd, base::AsBytes(data)); !r)
    return base::Fail(
        base::Error::FromErrno(r.error().Errno() ? r.error().Errno() : EIO, "write " + tmp.path));
  // Flushed before the rename, so a crash cannot leave the final name on data that never reached
  // the disk.
  if (::fsync(tmp.fd) != 0) return base::Fail(base::Error::FromErrno(errno, "sync " + tmp.path));
  int fd = tmp.fd;
  // Disowned before close, or the guard would close the number again after a failure, when another
  // thread may have reused it.
  tmp.fd = -1;
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close " + tmp.path));
  if (::rename(tmp.path.c_str(), target.c_str()) != 0)
    return base::Fail(base::Error::FromErrno(errno, "rename " + tmp.path + " " + target));
  // The temporary name is gone after the rename, so the guard has nothing to unlink.
  tmp.path.clear();
  return {};
}

base::Result<void> Clear() {
  auto p = path();
  if (!p) return base::Fail(p.error());
  if (::unlink(p->c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::Error::FromErrno(errno, "remove " + *p));
  return {};
}

}  // namespace vorn::auth
