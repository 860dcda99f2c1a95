#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/bytes.hpp"

namespace vorn::testing {

using namespace std::chrono_literals;

// A short temporary directory (under /tmp, so Unix socket paths stay far below 108 bytes),
// removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Env = std::map<std::string, std::string>;

// An isolated user environment inside a TempDir: HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and
// XDG_RUNTIME_DIR of its own, SHELL=/bin/sh, a plain PATH, and a config.toml whose server.url is
// empty (so nothing tries to reach a network). Nothing of the caller's environment leaks in.
struct Sandbox {
  TempDir dir;
  Env env;
  Sandbox();
  std::string Home() const { return env.at("HOME"); }
  std::string ConfigDir() const { return env.at("XDG_CONFIG_HOME") + "/vorn"; }
  std::string RuntimeDir() const { return env.at("XDG_RUNTIME_DIR") + "/vorn"; }
  std::string StateDir() const { return env.at("XDG_STATE_HOME") + "/vorn"; }
  void WriteConfig(const std::string& toml) const;
};

struct ProcResult {
  int status = -1;  // exit status, or 128+signal
  std::string out, err;
  bool timedOut = false;
};

// Runs argv with exactly env, feeding stdinData (then end of input). A run past timeout is killed.
ProcResult Run(const std::vector<std::string>& argv, const Env& env, const std::string& stdinData = "",
               std::chrono::milliseconds timeout = 30s);
// Runs the vorn executable under test with args.
ProcResult RunVorn(const std::vector<std::string>& args, const Env& env, const std::string& stdinData = "",
                   std::chrono::milliseconds timeout = 30s);

// Path of the executable under test.
std::string VornBinary();

// Polls pred until it is true or the deadline passes; returns its last value.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Runs io until it has no more work or `limit` passes; fails the test (and stops io) on the limit.
// Returns false when the limit was hit.
bool RunFor(boost::asio::io_context& io, std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);

// `vorn daemon` in the background, its standard error read as it comes. prefix runs before the
// executable, for example setpriv to run the daemon as another user.
class DaemonProcess {
 public:
  explicit DaemonProcess(const Env& env, std::vector<std::string> prefix = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  // Standard error once it holds n lines (or what came before the deadline).
  std::string WaitLines(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Signals the daemon, reads the rest of its output and returns its exit status.
  int Stop(int sig);
  const std::string& Err() const { return err_; }
  int Pid() const { return pid_; }

 private:
  int pid_ = -1;
  int errFd_ = -1;
  std::string err_;
};

// Process ids of the `vorn daemon` processes started inside this sandbox (found by their runtime
// directory).
std::vector<int> DaemonsOf(const Sandbox& sb);
void WriteFile(const std::string& path, const std::string& data);
// Lower-case hex, two digits a byte.
std::string Hex(base::ByteView b);

}  // namespace vorn::testing
