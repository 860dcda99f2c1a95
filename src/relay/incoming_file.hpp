#pragma once

// A file sent from a phone into a tab, on its way to the tab's directory: its name made safe, its bytes
// in a temporary file that gets a name only once they are all there and match their digest, and the
// path as the shell is to be given it. Whatever is not committed leaves nothing behind. Loop thread
// only; the writes are to the page cache and small (one chunk of a phone's message at a time).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "relay/wire/v2/file.hpp"

namespace vorn::relay {

inline constexpr std::size_t MaxSafeName = 128;  // bytes; leaves room for a suffix in any file system

// The name as a phone sent it, made safe to create in a directory: no '/', no leading dot, no control
// or invisible characters, at most MaxSafeName bytes, never empty.
std::string SafeFileName(std::string_view name);
// The n-th name tried for safe: safe itself for 0, else "shot-<n>.png" for "shot.png".
std::string SuffixedName(const std::string& safe, unsigned n);
// The path as a POSIX shell reads it back: as it is when it holds only letters, digits and _./+-,:@%=,
// else in single quotes.
std::string ShellWord(std::string_view path);

class IncomingFile {
 public:
  // An unnamed file in dir (O_TMPFILE), or a hidden temporary name where the file system has none.
  static base::Result<std::unique_ptr<IncomingFile>> Create(const std::string& dir);
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  base::Result<void> Write(base::ByteView bytes);
  std::uint64_t Written() const { return written_; }
  // The SHA-256 of what was written; once only.
  v2::Digest Sum();
  // Gives the file the first free name of safe and its suffixes, never replacing a file; returns the
  // name given. The file is then kept.
  base::Result<std::string> Commit(const std::string& safe);
  const std::string& Dir() const { return dir_; }

 private:
  IncomingFile() = default;
  struct Hash;
  std::string dir_;
  base::UniqueFd dirFd_, fd_;
  std::string tempName_;  // empty for an unnamed file
  bool committed_ = false;
  std::uint64_t written_ = 0;
  std::unique_ptr<Hash> hash_;
};

// Where a file for the tab whose shell is pid goes: the shell's current directory, else (unreadable,
// gone, not writable, or a path with control characters that could not be typed) home. inHome says
// which one took it.
struct IncomingPlace {
  std::unique_ptr<IncomingFile> File;
  bool InHome = false;
};
base::Result<IncomingPlace> OpenIncoming(pid_t pid, const std::string& home);

// The daemon user's home directory: $HOME when it is absolute, else the password database's, else "/".
std::string UserHome();

}  // namespace vorn::relay
