#include "vorn/tabpath.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorn::cli {

std::optional<std::string> TabPath(std::string_view path, const std::string& exeDir,
                                   const std::function<bool(const std::string&)>& isVorn) {
  if (exeDir.empty()) return std::nullopt;
  std::string base(path);
  if (base.empty()) {
    // What execvp and the shells search when PATH is unset.
    char buf[256];
    std::size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    base = n > 0 && n <= sizeof buf ? std::string(buf) : std::string("/bin:/usr/bin");
  }
  for (std::size_t start = 0;;) {
    auto end = base.find(':', start);
    std::string dir = base.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";  // an empty entry is the current directory
    if (isVorn(dir + "/vorn")) return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base + ":" + exeDir;
}

void PutOwnDirOnPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;  // no way to name our directory: the PATH stays as it was
  const char* path = std::getenv("PATH");
  auto next = TabPath(path ? path : "", exe.parent_path().string(), [](const std::string& file) {
    return ::access(file.c_str(), X_OK) == 0 && !std::filesystem::is_directory(file);
  });
  if (next) ::setenv("PATH", next->c_str(), 1);
}

}  // namespace vorn::cli
