#include "relay/incoming_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/openssl_ptr.hpp"
#include "base/quote.hpp"

namespace vorn::relay {

namespace {

constexpr std::size_t MaxExtension = 16;  // ".jpeg", ".tar.gz" and the like stay whole when a name is cut
constexpr unsigned MaxSuffix = 9999;

// White space other than the ASCII space, which a name keeps as a plain space.
bool otherSpace(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Where the extension starts: the last dot, unless it begins the name or leaves a long tail.
std::size_t extensionAt(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > MaxExtension) return name.size();
  return dot;
}

// s cut to at most max bytes, never inside a UTF-8 character.
std::string cutUTF8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

void trimSpaces(std::string& s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  std::size_t lead = 0;
  while (lead < s.size() && (s[lead] == ' ' || s[lead] == '.')) ++lead;
  s.erase(0, lead);
}

base::Result<std::string> shellCwd(pid_t pid) {
  std::string link = fmt::format("/proc/{}/cwd", pid);
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return base::Fail(base::Error::FromErrno(errno, link));
  if (static_cast<std::size_t>(n) == buf.size()) return base::Fail("the tab's directory has too long a path");
  buf.resize(static_cast<std::size_t>(n));
  // A directory removed under the shell: nothing can be made in it.
  if (buf.empty() || buf[0] != '/' || buf.ends_with(" (deleted)"))
    return base::Fail("the tab's directory is gone");
  return buf;
}

}  // namespace

std::string SafeFileName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    auto [cp, len] = base::DecodeRune(name);
    auto piece = name.substr(0, len);
    name.remove_prefix(len);
    if (cp == U'/' || cp == U'\\') out += '_';
    else if (cp == U' ' || otherSpace(cp)) out += ' ';
    else if (cp == 0xFFFD && len == 1) continue;  // invalid UTF-8
    else if (base::IsPrint(cp)) out += piece;
    // Control, format (zero-width, direction marks), private and unassigned characters are dropped.
  }
  trimSpaces(out);
  if (out.size() > MaxSafeName) {
    auto at = extensionAt(out);
    std::string ext = out.substr(at);
    out = cutUTF8(out.substr(0, at), MaxSafeName - ext.size()) + ext;
    trimSpaces(out);
  }
  return out.empty() ? "file" : out;
}

std::string SuffixedName(const std::string& safe, unsigned n) {
  if (n == 0) return safe;
  auto at = extensionAt(safe);
  return fmt::format("{}-{}{}", safe.substr(0, at), n, safe.substr(at));
}

std::string ShellWord(std::string_view path) {
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_./+-,:@%=").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

struct IncomingFile::Hash {
  base::MdCtx ctx{EVP_MD_CTX_new()};
};

base::Result<std::unique_ptr<IncomingFile>> IncomingFile::Create(const std::string& dir) {
  std::unique_ptr<IncomingFile> f(new IncomingFile());
  f->dir_ = dir;
  f->hash_ = std::make_unique<Hash>();
  if (!f->hash_->ctx || EVP_DigestInit_ex(f->hash_->ctx.get(), EVP_sha256(), nullptr) != 1)
    return base::Fail("sha-256 is not available");
  f->dirFd_.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f->dirFd_) return base::Fail(base::Error::FromErrno(errno, base::Escape(dir)));
  // The usual 0644 under the user's umask, never executable.
  f->fd_.Reset(::openat(f->dirFd_.Get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (f->fd_) return f;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return base::Fail(base::Error::FromErrno(errno, base::Escape(dir)));
  // A file system without unnamed files: a hidden name that a safe name can never take.
  std::random_device rd;
  for (int tries = 0; tries < 8 && !f->fd_; ++tries) {
    f->tempName_ = fmt::format(".vorn-incoming-{:08x}{:08x}", rd(), rd());
    f->fd_.Reset(
        ::openat(f->dirFd_.Get(), f->tempName_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666));
    if (!f->fd_ && errno != EEXIST) break;
  }
  if (!f->fd_) {
    int err = errno;
    f->tempName_.clear();
    return base::Fail(base::Error::FromErrno(err, base::Escape(dir)));
  }
  return f;
}

IncomingFile::~IncomingFile() {
  fd_.Reset();
  if (!committed_ && !tempName_.empty()) ::unlinkat(dirFd_.Get(), tempName_.c_str(), 0);
}

base::Result<void> IncomingFile::Write(base::ByteView bytes) {
  EVP_DigestUpdate(hash_->ctx.get(), bytes.data(), bytes.size());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

v2::Digest IncomingFile::Sum() {
  v2::Digest d{};
  unsigned len = 0;
  EVP_DigestFinal_ex(hash_->ctx.get(), d.data(), &len);
  return d;
}

base::Result<std::string> IncomingFile::Commit(const std::string& safe) {
  const std::string self = fmt::format("/proc/self/fd/{}", fd_.Get());
  for (unsigned n = 0; n <= MaxSuffix; ++n) {
    const std::string name = SuffixedName(safe, n);
    int rc;
    if (tempName_.empty()) {
      rc = ::linkat(AT_FDCWD, self.c_str(), dirFd_.Get(), name.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, the descriptor itself (which takes CAP_DAC_READ_SEARCH).
      if (rc != 0 && errno == ENOENT) rc = ::linkat(fd_.Get(), "", dirFd_.Get(), name.c_str(), AT_EMPTY_PATH);
    } else {
      rc = ::renameat2(dirFd_.Get(), tempName_.c_str(), dirFd_.Get(), name.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No RENAME_NOREPLACE here: a link fails just the same on a name that is taken.
        rc = ::linkat(dirFd_.Get(), tempName_.c_str(), dirFd_.Get(), name.c_str(), 0);
        if (rc == 0) ::unlinkat(dirFd_.Get(), tempName_.c_str(), 0);
      }
    }
    if (rc == 0) {
      committed_ = true;
      return name;
    }
    if (errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, base::Escape(name)));
  }
  return base::Fail(fmt::format("too many files named {} already", base::Quote(safe)));
}

base::Result<IncomingPlace> OpenIncoming(pid_t pid, const std::string& home) {
  if (auto cwd = shellCwd(pid); cwd && base::Escape(*cwd) == *cwd) {
    if (auto f = IncomingFile::Create(*cwd); f) return IncomingPlace{std::move(*f), false};
  }
  auto f = IncomingFile::Create(home);
  if (!f) return base::Fail(f.error());
  return IncomingPlace{std::move(*f), true};
}

std::string UserHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
    return pw->pw_dir;
  return "/";
}

}  // namespace vorn::relay
