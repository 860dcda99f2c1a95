#pragma once

// SettingsWatch tells the daemon's relay supervisor when its settings may have changed, so that it
// reads them then rather than every second: the files named are watched with inotify on their
// directories (a directory that does not exist yet is watched through its nearest ancestor, so that
// its creation is seen), and Poke stands for changes inside the process (a pairing opening or
// closing). Loop thread only; shared by the supervisor's waits, and kept by its read task until the
// context it was started under ends.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/asio.hpp"
#include "base/context.hpp"

namespace vorn::cli {

class SettingsWatch : public std::enable_shared_from_this<SettingsWatch> {
 public:
  // Watches files (absolute paths) from Start on.
  static std::shared_ptr<SettingsWatch> Make(const asio::any_io_executor& ex, std::vector<std::string> files);
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  // Reads the kernel's events until ctx ends.
  void Start(const base::Context& ctx);
  // Something may have changed: every wait ends.
  void Poke();
  // How many changes and pokes there were so far; moves with every one.
  std::shared_ptr<const std::uint64_t> Changes() const { return generation_; }
  // Until a change or a poke after the call, the deadline, or the end of ctx.
  asio::awaitable<void> Wait(base::Context ctx, std::chrono::steady_clock::time_point deadline);

 private:
  SettingsWatch(const asio::any_io_executor& ex, std::vector<std::string> files);
  void arm();
  static asio::awaitable<void> readLoop(std::shared_ptr<SettingsWatch> self);

  asio::any_io_executor ex_;
  std::vector<std::string> files_;
  int fd_ = -1;  // the inotify instance; -1 when the system gave none
  std::unique_ptr<asio::posix::stream_descriptor> in_;
  struct Watched {
    std::string dir;
    bool ancestor = false;        // stands in for a directory not made yet
    std::set<std::string> names;  // the files of ours in dir
  };
  std::map<int, Watched> watches_;  // by watch descriptor
  std::shared_ptr<std::uint64_t> generation_ = std::make_shared<std::uint64_t>(0);
  asio::steady_timer changed_;  // never expires: cancelled at each change, which wakes every wait
};

}  // namespace vorn::cli
