// The side-by-side driver. It plays the user's terminal: it holds the master of an outer 80x24 PTY, runs
// each system's client on it, reads everything as fast as it can and types as a user would. Systems run
// round-robin within one run, each in its own temporary HOME and runtime directory, and every process a
// system started is found again by a tag in its environment and stopped at the end.
//
// Usage: vorn_bench [--vorn PATH] [--vorn-base PATH] [--only fig,...] [--rounds N] [--samples N] [--mib N]
// Figures: throughput, echo, attach, memory, list, relay. Output: Markdown tables on stdout.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "relay_bench.hpp"
#include "vorn/spawn.hpp"

#ifndef VORN_BINARY
#define VORN_BINARY "vorn"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// World puts this string into PS1 and WaitFor looks for it, so one constant decides both what the
// shells print and what counts as ready.
const char* const Prompt = "BP> ";
// Typed with the quotes, printed without: the echo of the command line never matches.
const char* const MarkerCmd = "echo BENCH''DONE";
const char* const Marker = vorn::bench::EndMarker;  // the relay's phone looks for it too

// Entries are not removed when a world is stopped. That costs little, since stopRoot returns at
// once for a root under which nothing is running.
std::vector<std::string> allRoots;  // every world made, so a failure still stops their processes
void stopRoot(const std::string& root);

// Stops the processes of every world made so far before leaving. The temporary directory stays on
// disk, because only the normal end of main removes it, so a daemon.log named in the message can
// still be read. Before the first world exists the list is empty and this only prints and exits.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vorn_bench: %s\n", what.c_str());
  for (const auto& r : allRoots) stopRoot(r);
  std::exit(1);
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// An existing directory is accepted as it is, with its mode untouched. The default 0700 matters
// for the socket directories: screen, for one, refuses a SCREENDIR that others can enter.
void mkdirOrDie(const std::string& p, mode_t mode = 0700) {
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + p + ": " + std::strerror(errno));
}

// One system's private world: a temporary root with HOME, XDG directories and sockets, and the environment
// every process of that system starts with.
struct World {
  std::string name;
  std::string root;
  std::vector<std::string> env;

  // The root is registered right after it exists and before anything can be spawned in it, so a
  // die from a later line still finds this world.
  World(const std::string& base, const std::string& sys) : name(sys), root(base + "/" + sys) {
    mkdirOrDie(root);
    allRoots.push_back(root);
    for (const char* d : {"home", "run", "cfg", "state", "data", "cache", "scr"}) mkdirOrDie(root + "/" + d);
    mkdirOrDie(root + "/cfg/vorn");
    std::ofstream(root + "/cfg/vorn/config.toml") << "[server]\nurl = \"\"\n";
    // The list replaces the environment of the driver rather than adding to it, so no setting of
    // the calling user reaches a system. The tag entry is what taggedPids searches for. Children
    // inherit it, so servers that detach from their client and the shells below them are found as
    // well.
    env = {"PATH=/usr/bin:/bin",
           "HOME=" + root + "/home",
           "XDG_RUNTIME_DIR=" + root + "/run",
           "XDG_CONFIG_HOME=" + root + "/cfg",
           "XDG_STATE_HOME=" + root + "/state",
           "XDG_DATA_HOME=" + root + "/data",
           "XDG_CACHE_HOME=" + root + "/cache",
           "TMUX_TMPDIR=" + root + "/run",
           "SCREENDIR=" + root + "/scr",
           "TERM=xterm-256color",
           "LANG=C.UTF-8",
           "SHELL=/bin/sh",
           std::string("PS1=") + Prompt,
           "VORN_BENCH_TAG=" + root};
  }
  // The pointers lead into the strings of env, so env must not change and the World must stay
  // alive until the spawn or exec has happened. The closing null is the end mark that execve and
  // posix_spawn need.
  std::vector<char*> envp() {
    std::vector<char*> out;
    for (auto& s : env) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
  }
};

// Points into args without copying, hence the non-const reference: the caller's vector must
// outlive the result and stay unmodified.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& s : args) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Runs a command off the terminal (stdin and stdout on /dev/null) and waits for it; the exit status.
int runQuiet(World& w, std::vector<std::string> args) {
  // All three standard descriptors go to /dev/null, so a started command sees no terminal and its
  // output cannot mix with the Markdown on stdout.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto argv = argvOf(args);
  auto envp = w.envp();
  pid_t pid;
  // The p variant searches the PATH of the driver itself, not the one in envp; bare names such as
  // "tmux" are resolved there. The child still receives the environment of the world.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn " + args[0] + ": " + std::strerror(rc));
  int st = 0;
  // A signal can interrupt the wait; without the retry st would stay 0 and read as a successful
  // exit.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A command ended by a signal is reported as 128 plus the signal number, as shells do: SIGKILL
  // (9) gives 137. Callers can therefore treat every nonzero value as a failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// A client on an outer PTY whose master the driver holds.
class Term {
 public:
  // Starts args on a new PTY with the window size set before the program runs, so its first size
  // query already yields 80x24. execve does no PATH search, so args[0] has to be a path. If the
  // exec fails the child leaves with 127, which the driver notices as a WaitFor that returns
  // false.
  Term(World& w, std::vector<std::string> args) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    // Both arrays are built before the fork. The relay figure has a second thread running, and a
    // child forked from a threaded process must not allocate memory before its exec.
    auto argv = argvOf(args);
    auto envp = w.envp();
    // The child gets the slave side as its controlling terminal and standard descriptors; the
    // parent keeps the master. The master is then made non-blocking, because the read and write
    // loops below rely on EAGAIN to fall back to poll, and close-on-exec, so that systems started
    // later do not inherit it.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ < 0) die(std::string("forkpty: ") + std::strerror(errno));
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  }
  ~Term() { Close(); }
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Writes all of s, going on after partial writes. A full terminal buffer is waited out in steps
  // of 100 ms with no overall limit; any other error ends the run through die.
  void Type(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::write(master_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{master_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (n < 0) die(std::string("write to outer terminal: ") + std::strerror(errno));
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until needle has gone by (across read boundaries). False on timeout or when the client's side
  // closed. Counts every byte read in bytes_.
  bool WaitFor(std::string_view needle, std::chrono::duration<double> timeout) {
    // The deadline is tested only when no data is at hand, further down. A needle that is already
    // waiting in the terminal is therefore found even when the time is up.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // What came after the previous match is looked at first.
    if (auto at = pending_.find(needle); at != std::string::npos) {
      // The rest after the match is kept for the next call. That is how waiting for the marker and
      // then for the prompt works when both arrived in one read.
      pending_.erase(0, at + needle.size());
      return true;
    }
    // The longest piece of a needle that can end a chunk without being a match is one byte shorter
    // than the needle. An empty needle cannot wrap this subtraction, as find has already matched
    // it at position 0 above.
    std::size_t keep = needle.size() - 1;
    // The tail of the unmatched leftover may hold the start of the needle, so it becomes the first
    // carry. The remainder is dropped: bytes searched here without a match are not offered to a
    // later call.
    std::string carry = pending_.substr(pending_.size() > keep ? pending_.size() - keep : 0);
    pending_.clear();
    for (;;) {
      ssize_t n = ::read(master_, buf_.data(), buf_.size());
      if (n > 0) {
        bytes_ += static_cast<std::size_t>(n);
        std::string_view chunk(buf_.data(), static_cast<std::size_t>(n));
        // Kept for error messages: at most the last 300 bytes of this one read, not of the whole
        // output.
        last_.assign(chunk.substr(chunk.size() > 300 ? chunk.size() - 300 : 0));
        if (!carry.empty()) {
          // Joins the carried tail with just enough of the new chunk to complete a needle that was
          // cut by the read. For "BP> " keep is 3: a carry of "BP>" and a chunk of " x" give "BP>
          // x" and a match at 0.
          std::string joint = carry + std::string(chunk.substr(0, std::min(chunk.size(), keep)));
          if (auto at = joint.find(needle); at != std::string::npos) {
            // Turns the position in joint into one in chunk. In the example above 0 + 4 - 3 = 1,
            // so "x" stays pending. The result cannot be negative, because carry is always shorter
            // than the needle.
            pending_.assign(chunk.substr(at + needle.size() - carry.size()));
            return true;
          }
        }
        // Searches the read buffer in place, without copying it. In the throughput figure this
        // runs over the whole output, so its cost is part of how fast the driver can read.
        if (auto* hit = static_cast<const char*>(::memmem(chunk.data(), chunk.size(), needle.data(), needle.size()))) {
          pending_.assign(hit + needle.size(), chunk.data() + chunk.size());
          return true;
        }
        // A chunk of at least keep bytes replaces the carry entirely. A shorter one is appended
        // and the front is trimmed, so a needle that arrives in several tiny reads is still put
        // together.
        if (chunk.size() >= keep) {
          carry.assign(chunk.substr(chunk.size() - keep));
        } else {
          carry += chunk;
          if (carry.size() > keep) carry.erase(0, carry.size() - keep);
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;  // EIO: the client is gone
      // Reached when the terminal had nothing to read. The poll below waits for the remaining time
      // but at least 1 ms, since a remainder under a millisecond would round to 0 and make the
      // loop spin.
      auto left = deadline - Clock::now();
      if (left <= 0s) return false;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    }
  }

  // Reads whatever arrives for d.
  void Drain(std::chrono::duration<double> d) {
    // Whatever was left after the last match goes too, so a following WaitFor can only match
    // output that is read from then on.
    pending_.clear();
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    while (Clock::now() < deadline) {
      ssize_t n = ::read(master_, buf_.data(), buf_.size());
      if (n > 0) {
        bytes_ += static_cast<std::size_t>(n);
        continue;
      }
      // The client's side has closed, so waiting out the rest of d would be pointless. Otherwise
      // the poll below sleeps in steps of up to 10 ms, which means a quiet terminal can stretch a
      // very short d by about that much.
      if (n < 0 && errno != EAGAIN && errno != EINTR) return;
      pollfd p{master_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }

  // Waits for the client to exit by itself, reading what it prints; kills it after timeout.
  bool WaitExit(std::chrono::duration<double> timeout) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    while (Clock::now() < deadline) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The child has been reaped, so its pid may be reused by the kernel. Clearing pid_ keeps
        // Close from signalling a stranger.
        pid_ = -1;
        return true;
      }
      // Reading goes on while waiting, because a client that still prints could block on a full
      // terminal buffer and never reach its exit.
      Drain(20ms);
    }
    return false;
  }

  // Can be called more than once: both members are reset to -1, so the destructor does nothing
  // after an explicit Close. It ends only the client process; servers and shells of the system are
  // left for stopRoot.
  void Close() {
    if (pid_ > 0) {
      ::kill(pid_, SIGHUP);
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  std::size_t Bytes() const { return bytes_; }
  const std::string& Last() const { return last_; }  // the tail of the latest read, for error messages
  void ResetBytes() { bytes_ = 0; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  // Counts the bytes taken off the master by WaitFor and Drain since the last ResetBytes,
  // including those read past a match.
  std::size_t bytes_ = 0;
  std::string last_;
  std::string pending_;  // read after the last match, not yet looked at
  // One read takes at most 64 KiB. The buffer belongs to the object, so the measured loops do not
  // allocate it again.
  std::vector<char> buf_ = std::vector<char>(1 << 16);
};

// Every process whose environment carries the world's tag.
std::vector<pid_t> taggedPids(const std::string& root) {
  std::vector<pid_t> out;
  std::string tag = "VORN_BENCH_TAG=" + root;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers to the end are processes. The driver leaves itself out so that
    // it can never be on the list that stopRoot signals.
    if (*end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    // A process that has gone, or whose environment may not be read, yields an empty string and so
    // no match. The same holds for a zombie, which lets stopRoot finish before an ended child has
    // been reaped.
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::size_t pos = 0;
    while (pos < env.size()) {
      std::size_t z = env.find('\0', pos);
      if (z == std::string::npos) z = env.size();
      // Entries are separated by NUL bytes and compared as a whole, so a root whose path merely
      // begins with this one is not taken for it.
      if (env.compare(pos, z - pos, tag) == 0) {
        out.push_back(static_cast<pid_t>(pid));
        break;
      }
      pos = z + 1;
    }
  }
  ::closedir(d);
  return out;
}

// Empty when the process has ended in the meantime, which matches none of the isServer tests.
std::string commOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// Sends SIGTERM first, then gives the processes up to 50 x 20 ms, about a second, to end. What is
// left gets SIGKILL and the same wait. The list is read anew for the second signal, so processes
// that started in between are included.
void stopRoot(const std::string& root) {
  for (int sig : {SIGTERM, SIGKILL}) {
    auto pids = taggedPids(root);
    if (pids.empty()) return;
    for (pid_t p : pids) ::kill(p, sig);
    for (int i = 0; i < 50 && !taggedPids(root).empty(); ++i) std::this_thread::sleep_for(20ms);
  }
}

void stopWorld(const World& w) { stopRoot(w.root); }

// How each system starts a new attached session running the shell, on the outer terminal.
struct System {
  std::string name;
  // The command line for Term: it starts a session and stays attached to it, so the outer terminal
  // comes to show the shell's prompt.
  std::function<std::vector<std::string>(World&, const std::string& session)> attachNew;
  // The processes that make up the multiplexer's side (not the shells), for the memory figure.
  std::function<bool(const std::string& comm)> isServer;
  // Null for systems without detached sessions, and those are left out of the memory and list
  // figures. A system that sets it must set isServer too, because serverMemory calls that without
  // a check.
  std::function<void(World&, const std::string& session)> newDetached;
};

std::string vornBinary = VORN_BINARY;
std::string floorBinary = VORN_FLOOR_BINARY;
std::string vornBaseBinary;  // another vorn to compare with in the same run ("vorn-base"), or none

// Builds the table afresh on each call. The lambdas read the global binary paths when they run, so
// the command line has to be parsed before the first use. The tmux test compares a prefix because
// tmux renames its processes, for example to "tmux: server".
std::vector<System> allSystems() {
  std::vector<System> systems{
      {"direct", [](World&, const std::string&) { return std::vector<std::string>{"/bin/sh"}; }, nullptr,
       nullptr},
      {"dtach",
       [](World& w, const std::string& s) {
         return std::vector<std::string>{"/usr/bin/dtach", "-c", w.root + "/run/" + s, "-z", "/bin/sh"};
       },
       [](const std::string& c) { return c == "dtach"; },
       [](World& w, const std::string& s) { runQuiet(w, {"dtach", "-n", w.root + "/run/" + s, "-z", "/bin/sh"}); }},
      {"tmux",
       [](World& w, const std::string& s) {
         return std::vector<std::string>{"/usr/bin/tmux", "-S", w.root + "/run/tmux", "new-session", "-s", s, "/bin/sh"};
       },
       [](const std::string& c) { return c.rfind("tmux", 0) == 0; },
       [](World& w, const std::string& s) {
         runQuiet(w, {"tmux", "-S", w.root + "/run/tmux", "new-session", "-d", "-s", s, "/bin/sh"});
       }},
      {"screen",
       [](World&, const std::string& s) { return std::vector<std::string>{"/usr/bin/screen", "-S", s, "/bin/sh"}; },
       [](const std::string& c) { return c == "screen"; },
       [](World& w, const std::string& s) { runQuiet(w, {"screen", "-dmS", s, "/bin/sh"}); }},
      // The yardstick: a server and a client that only copy bytes (floor.cpp). Not a multiplexer users
      // could pick, so it has no detached sessions and no memory or list figure.
      {"floor", [](World&, const std::string&) { return std::vector<std::string>{floorBinary, "/bin/sh"}; },
       nullptr, nullptr},
      {"vorn", [](World&, const std::string& s) { return std::vector<std::string>{vornBinary, "new", s}; },
       [](const std::string& c) { return c == "vorn"; },
       [](World& w, const std::string& s) { runQuiet(w, {vornBinary, "new", s}); }},
  };
  // Its processes are recognised by the command name "vorn", just like those of the main entry, so
  // the binary passed in needs that file name to be counted in the memory figure. Separate worlds
  // keep the two apart.
  if (!vornBaseBinary.empty())
    systems.push_back(
        {"vorn-base", [](World&, const std::string& s) { return std::vector<std::string>{vornBaseBinary, "new", s}; },
         [](const std::string& c) { return c == "vorn"; },
         [](World& w, const std::string& s) { runQuiet(w, {vornBaseBinary, "new", s}); }});
  return systems;
}

// Takes a copy because sorting reorders the values. An even count averages the two in the middle:
// 1, 2, 3, 4 gives 2.5. No values give 0, which the callers use as "no result".
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating. For 500 values and p = 99 this is 0.99 x 499 +
  // 0.5 = 494.51, so index 494. With two values p50 is the larger one, where median would give the
  // mean.
  std::size_t i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string fmtd(double v, int prec = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

// Writes a text file of size bytes: 80-byte numbered lines, nothing a terminal would interpret.
void makeText(const std::string& path, std::size_t size) {
  std::ofstream f(path, std::ios::binary);
  for (std::size_t off = 0, n = 0; off < size; ++n) {
    std::string line = vorn::bench::TextLine(n);
    std::size_t take = std::min(line.size(), size - off);
    f.write(line.data(), static_cast<std::streamsize>(take));
    off += take;
  }
}

// Defaults of a run. Names in the two sets are only ever compared with the known ones, so an
// unknown figure or system is ignored without a message.
struct Options {
  std::set<std::string> figures{"throughput", "echo", "attach", "memory", "list", "relay"};
  std::set<std::string> systems{"direct", "floor", "dtach", "tmux", "screen", "vorn"};
  int rounds = 3;
  int samples = 500;
  int mib = 64;
  int listReps = 100;
};

// A live system: its world and its attached client, at a prompt.
struct Live {
  System sys;
  std::unique_ptr<World> world;
  std::unique_ptr<Term> term;
};

std::vector<Live> startAll(const std::string& base, const Options& o, const std::string& tag) {
  std::vector<Live> out;
  for (auto& s : allSystems()) {
    if (!o.systems.count(s.name)) continue;
    // The tag keeps worlds of different figures apart: throughput uses "vorn-tp" and echo
    // "vorn-ec", so neither meets sockets or processes left by the other.
    Live l{s, std::make_unique<World>(base, s.name + "-" + tag), nullptr};
    l.term = std::make_unique<Term>(*l.world, s.attachNew(*l.world, "bench"));
    // A missing prompt ends the whole run: without it later keystrokes would go to a client that
    // is not ready. The short drain after it takes in what the client still prints while it
    // settles, so that it does not count in the first measurement.
    if (!l.term->WaitFor(Prompt, 20s)) die(s.name + ": no prompt on the outer terminal");
    l.term->Drain(200ms);
    out.push_back(std::move(l));
  }
  return out;
}

// Ends each client and then what its world still runs. The entries stay in the vector, as the
// figures print their tables from these names afterwards.
void stopAll(std::vector<Live>& live) {
  for (auto& l : live) {
    l.term->Close();
    stopWorld(*l.world);
  }
}

// Round r visits the systems starting from a different one each time.
template <typename F>
void roundRobin(std::vector<Live>& live, int rounds, F body) {
  // With three systems the order is 0 1 2 in round 0, 1 2 0 in round 1 and 2 0 1 in round 2. No
  // system always runs first or always follows the same pause.
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < live.size(); ++i) body(live[(i + static_cast<std::size_t>(r)) % live.size()], r);
}

void figureThroughput(const std::string& base, const std::string& data, const Options& o) {
  auto live = startAll(base, o, "tp");
  std::map<std::string, std::vector<double>> secs;
  std::map<std::string, std::vector<double>> bytes;
  // The shell runs the marker command only after cat has finished, so seeing the marker means the
  // output written before it has passed through the system.
  std::string cmd = "cat " + data + "; " + MarkerCmd + "\r";
  roundRobin(live, o.rounds, [&](Live& l, int) {
    l.term->ResetBytes();
    auto t0 = Clock::now();
    l.term->Type(cmd);
    // 64 MiB takes seconds; a round whose marker never shows (tmux may skip output) should not stall the run.
    bool ok = l.term->WaitFor(Marker, 120s);
    double t = secondsSince(t0);
    // Taken right after the match, so it covers the echo of the command, the file and whatever
    // came in the same read as the marker.
    std::size_t b = l.term->Bytes();
    if (!ok) {
      std::fprintf(stderr, "%s: no end marker within 120 s\n", l.sys.name.c_str());
      // Leaves only this round of this system out. Its median then rests on the remaining rounds,
      // and with none left the table shows 0.
      return;
    }
    secs[l.sys.name].push_back(t);
    bytes[l.sys.name].push_back(static_cast<double>(b));
    // Returns the shell to its prompt outside the measured time, so that the next command is typed
    // to an idle shell. The drain also empties pending_ for the next search.
    l.term->WaitFor(Prompt, 30s);
    l.term->Drain(300ms);
    std::fprintf(stderr, "throughput %-6s %.3f s %zu bytes\n", l.sys.name.c_str(), t, b);
  });
  stopAll(live);

  double mib = o.mib;
  // MiB per second from the median time: 64 MiB in 0.5 s is 128. A system without a finished round
  // gives 0, and the ratios below test for that before dividing.
  auto rate = [&](const std::string& s) { return secs[s].empty() ? 0.0 : mib / median(secs[s]); };
  std::printf("\n## (1) Throughput: cat of a %d MiB text file, %d interleaved rounds\n\n", o.mib, o.rounds);
  std::printf("| system | median time (s) | MiB/s | x direct | bytes reached the terminal (median) | share of direct's bytes |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (auto& l : live) {
    const auto& n = l.sys.name;
    double d = rate("direct");
    std::printf("| %s | %s | %s | %s | %.0f | %s |\n", n.c_str(), fmtd(median(secs[n]), 3).c_str(),
                fmtd(rate(n), 1).c_str(), d > 0 ? fmtd(rate(n) / d).c_str() : "-", median(bytes[n]),
                median(bytes["direct"]) > 0 ? fmtd(median(bytes[n]) / median(bytes["direct"]), 3).c_str() : "-");
  }
  if (rate("vorn") > 0) {
    std::printf("\nvorn against peers (throughput ratio):");
    for (const char* p : {"floor", "dtach", "tmux", "screen"})
      if (rate(p) > 0) std::printf(" %s %sx;", p, fmtd(rate("vorn") / rate(p)).c_str());
    std::printf("\n");
  }
  std::fflush(stdout);
}

void figureEcho(const std::string& base, const Options& o) {
  auto live = startAll(base, o, "ec");
  for (auto& l : live) {
    // Raw mode hands each byte to cat at once instead of at the end of a line. With the terminal's
    // own echo off, a character that comes back has gone through cat and made the full round trip.
    l.term->Type("stty raw -echo; cat\r");
    l.term->Drain(500ms);
    for (int i = 0; i < 5; ++i) {  // warm up: the cat answers
      l.term->Type("_");
      if (!l.term->WaitFor("_", 10s)) die(l.sys.name + ": no echo");
    }
    l.term->Drain(200ms);
  }
  // Characters that no terminal control sequence is made of.
  const std::string probes = "!%&+,./:_";
  std::map<std::string, std::vector<double>> us;
  // Each round's p50 per system: the machine's noise moves all systems of a round alike, so comparing
  // within rounds separates a real difference from the noise between rounds.
  std::map<std::string, std::vector<double>> roundP50;
  int perRound = 50;
  // Rounds up to whole rounds of 50 keystrokes: 500 samples make 10 rounds, 120 make 3.
  int rounds = (o.samples + perRound - 1) / perRound;
  roundRobin(live, rounds, [&](Live& l, int r) {
    std::vector<double> mine;
    bool lost = false;
    for (int i = 0; i < perRound; ++i) {
      // Neighbouring keystrokes use different characters, so a late repeat of the previous one
      // cannot pass for the answer to this one.
      char c = probes[static_cast<std::size_t>(i) % probes.size()];
      auto t0 = Clock::now();
      l.term->Type(std::string_view(&c, 1));
      if (!l.term->WaitFor(std::string_view(&c, 1), 10s)) {
        std::fprintf(stderr, "%s: lost an echo\n", l.sys.name.c_str());
        lost = true;
        break;
      }
      // Microseconds from before the write to the match. The drain that follows is outside the
      // measured time.
      mine.push_back(secondsSince(t0) * 1e6);
      l.term->Drain(1ms);  // whatever followed the character (cursor moves)
    }
    auto& all = us[l.sys.name];
    all.insert(all.end(), mine.begin(), mine.end());
    auto& p50s = roundP50[l.sys.name];
    // Indexed by round number so that the same index means the same round for every system. A
    // round with a lost echo holds 0, which the comparison below skips, while the samples taken
    // before the loss still count in the overall percentiles.
    p50s.resize(static_cast<std::size_t>(r) + 1, 0);
    p50s[static_cast<std::size_t>(r)] = lost ? 0 : median(mine);
  });
  stopAll(live);
  std::printf("\n## (2) Keystroke echo latency: `stty raw -echo; cat`, %d samples per system, interleaved\n\n",
              o.samples);
  std::printf("| system | p50 (us) | p90 (us) | p99 (us) | p50 x direct |\n|---|---|---|---|---|\n");
  double d50 = percentile(us["direct"], 50);
  for (auto& l : live) {
    auto& v = us[l.sys.name];
    std::printf("| %s | %.0f | %.0f | %.0f | %s |\n", l.sys.name.c_str(), percentile(v, 50), percentile(v, 90),
                percentile(v, 99), d50 > 0 ? fmtd(percentile(v, 50) / d50).c_str() : "-");
  }
  // Empty when vorn was not among the systems, and the section is then left out. The reference
  // stays valid while the loop below adds keys, because inserting into a std::map does not move
  // its elements.
  const auto& mine = roundP50["vorn"];
  if (!mine.empty()) {
    std::printf("\nvorn against each system round by round (%d rounds of %d samples; a round with a lost echo is "
                "left out):\n\n| system | rounds with vorn's p50 lower | median of vorn's p50 / its p50 |\n"
                "|---|---|---|\n",
                rounds, perRound);
    for (auto& l : live) {
      if (l.sys.name == "vorn") continue;
      const auto& theirs = roundP50[l.sys.name];
      std::vector<double> ratio;
      int lower = 0;
      for (std::size_t r = 0; r < std::min(mine.size(), theirs.size()); ++r) {
        // Both systems need a usable p50 in this round. A p50 of 90 us against 100 us adds the
        // ratio 0.9 and counts as one round in which vorn was lower.
        if (mine[r] <= 0 || theirs[r] <= 0) continue;
        ratio.push_back(mine[r] / theirs[r]);
        if (mine[r] < theirs[r]) ++lower;
      }
      std::printf("| %s | %d of %zu | %s |\n", l.sys.name.c_str(), lower, ratio.size(), fmtd(median(ratio), 3).c_str());
    }
  }
  std::fflush(stdout);
}

void figureAttach(const std::string& base, const std::string& data1m, const Options& o) {
  World dw(base, "direct-at"), vw(base, "vorn-at");
  {
    Term t(vw, {vornBinary, "new", "hist"});
    if (!t.WaitFor(Prompt, 20s)) die("vorn: no prompt");
    t.Drain(200ms);  // as a user would; the client may still be setting up the terminal
    t.Type("cat " + data1m + "; " + MarkerCmd + "\r");
    // The marker has to be waited for before the prompt, as an earlier prompt stands in front of
    // the command. Once both were seen, the session's output is complete and every attach below
    // replays the same history.
    if (!t.WaitFor(Marker, 120s) || !t.WaitFor(Prompt, 20s)) die("vorn: history not written; the terminal last showed: " + t.Last());
    t.Type("\x03");  // Ctrl+C detaches
    if (!t.WaitExit(10s)) die("vorn: attach did not detach on Ctrl+C");
  }
  // Prints the same ending as the replayed session, so both sides are timed to the same two
  // strings. The sleep keeps the terminal open after the last byte, so the reader does not meet a
  // closed one. Because of exec it takes the place of the shell, and Close kills it directly.
  std::string directCmd = "cat " + data1m + "; " + MarkerCmd + "; printf '" + Prompt + "'; exec sleep 60";
  std::vector<double> direct, vorn;
  // Three times the usual rounds, since one attach is short: the default of 3 gives 9 values per
  // side.
  for (int r = 0; r < o.rounds * 3; ++r) {
    for (int k = 0; k < 2; ++k) {
      // Swaps the order from round to round: direct then vorn in round 0, vorn then direct in
      // round 1.
      bool isVorn = (k + r) % 2 == 1;
      // Taken before the Term is made, so the fork, the exec and the client's own start are part
      // of the measured time on both sides.
      auto t0 = Clock::now();
      std::unique_ptr<Term> t = isVorn ? std::make_unique<Term>(vw, std::vector<std::string>{vornBinary, "attach", "hist"})
                                       : std::make_unique<Term>(dw, std::vector<std::string>{"/bin/sh", "-c", directCmd});
      bool ok = t->WaitFor(Marker, 60s) && t->WaitFor(Prompt, 20s);
      double s = secondsSince(t0);
      if (!ok) die(std::string(isVorn ? "vorn" : "direct") + ": replay did not end");
      (isVorn ? vorn : direct).push_back(s * 1e3);
      if (isVorn) {
        // Detaches so that the session stays for the next round. Close afterwards ends a client
        // that did not leave by itself.
        t->Drain(100ms);
        t->Type("\x03");
        t->WaitExit(10s);
      }
      t->Close();
    }
  }
  stopWorld(vw);
  stopWorld(dw);
  std::printf("\n## (3) Attach with 1 MiB of history: start of the client to the last replayed byte\n\n");
  std::printf("| what | median (ms) | p90 (ms) | x outer PTY alone |\n|---|---|---|---|\n");
  std::printf("| outer PTY alone: `cat` of 1 MiB | %s | %s | 1.00 |\n", fmtd(median(direct)).c_str(),
              fmtd(percentile(direct, 90)).c_str());
  std::printf("| `vorn attach` (1 MiB scrollback) | %s | %s | %s |\n", fmtd(median(vorn)).c_str(),
              fmtd(percentile(vorn, 90)).c_str(), fmtd(median(vorn) / median(direct)).c_str());
  std::fflush(stdout);
}

// Sums over the server processes of one world at one moment. RSS counts a shared page in full for
// each process, PSS divides it among the processes that map it, so only PSS adds up to the memory
// really used.
struct Mem {
  double rssKiB = 0, pssKiB = 0;
  int procs = 0;
};

Mem serverMemory(const World& w, const System& s) {
  Mem m;
  for (pid_t p : taggedPids(w.root)) {
    // Filters out the shells and whatever else in the world is not the multiplexer.
    if (!s.isServer(commOf(p))) continue;
    std::ifstream f("/proc/" + std::to_string(p) + "/smaps_rollup");
    std::string key;
    double v;
    std::string unit;
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream ls(line);
      // Skips lines that are not a name followed by a number. The first line of smaps_rollup is
      // such a line: an address range followed by permissions.
      if (!(ls >> key >> v)) continue;
      if (key == "Rss:") m.rssKiB += v;
      if (key == "Pss:") m.pssKiB += v;
    }
    ++m.procs;
  }
  return m;
}

// Milliseconds from the spawn until the process is reaped, or -1 when it failed. No real duration
// is negative, so the table can count failures from the same list.
double timedRun(World& w, std::vector<std::string> args) {
  auto t0 = Clock::now();
  int rc = runQuiet(w, std::move(args));
  double s = secondsSince(t0);
  if (rc != 0) return -1;
  return s * 1e3;
}

// Memory with 1, 10 and 50 idle sessions, and the list commands timed at 10.
void figureMemoryAndList(const std::string& base, const Options& o) {
  std::vector<std::pair<System, std::unique_ptr<World>>> worlds;
  for (auto& s : allSystems()) {
    if (!s.newDetached || !o.systems.count(s.name)) continue;
    worlds.emplace_back(s, std::make_unique<World>(base, s.name + "-mem"));
  }
  std::map<std::string, std::map<int, Mem>> mem;
  std::map<std::string, std::vector<double>> listMs;
  int made = 0;
  for (int target : {1, 10, 50}) {
    // made goes on across the targets, so sessions are added rather than created again: s0 first,
    // then s1 to s9, then s10 to s49. Each measurement sees the same servers grown further.
    for (; made < target; ++made)
      for (auto& [s, w] : worlds) s.newDetached(*w, "s" + std::to_string(made));
    std::this_thread::sleep_for(1500ms);  // shells print their prompts, servers settle
    for (auto& [s, w] : worlds) mem[s.name][target] = serverMemory(*w, s);
    if (target == 10 && o.figures.count("list")) {
      // Stay null when the system was not selected, and its command is then skipped.
      World* vw = nullptr;
      World* tw = nullptr;
      for (auto& [s, w] : worlds) {
        if (s.name == "vorn") vw = w.get();
        if (s.name == "tmux") tw = w.get();
      }
      for (int r = 0; r < o.listReps; ++r) {
        // Rotates which command comes first: /bin/true, vorn, tmux in one run, then vorn, tmux,
        // /bin/true. /bin/true is the floor, as it costs only the spawn, exit and wait.
        int k = r % 3;
        for (int j = 0; j < 3; ++j) {
          int which = (j + k) % 3;
          if (which == 0) listMs["/bin/true"].push_back(timedRun(*worlds.front().second, {"/bin/true"}));
          if (which == 1 && vw) listMs["vorn list"].push_back(timedRun(*vw, {vornBinary, "list"}));
          if (which == 2 && tw) listMs["tmux ls"].push_back(timedRun(*tw, {"tmux", "-S", tw->root + "/run/tmux", "ls"}));
        }
      }
    }
  }
  for (auto& [s, w] : worlds) stopWorld(*w);

  if (o.figures.count("memory")) {
    std::printf("\n## (4) Memory of the multiplexer's own processes (shells excluded) with idle sessions\n\n");
    std::printf("| system | processes at 50 | RSS 1 (KiB) | RSS 10 | RSS 50 | PSS 1 (KiB) | PSS 10 | PSS 50 | RSS slope 1-50 (KiB/session) | PSS slope |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    // The slopes divide the growth from 1 to 50 sessions by the 49 added ones, which removes the
    // fixed cost of the server. From 5000 to 9900 KiB is 100 KiB per session.
    for (auto& [s, w] : worlds) {
      auto& m = mem[s.name];
      std::printf("| %s | %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.1f | %.1f |\n", s.name.c_str(), m[50].procs,
                  m[1].rssKiB, m[10].rssKiB, m[50].rssKiB, m[1].pssKiB, m[10].pssKiB, m[50].pssKiB,
                  (m[50].rssKiB - m[1].rssKiB) / 49, (m[50].pssKiB - m[1].pssKiB) / 49);
    }
  }
  if (o.figures.count("list")) {
    std::printf("\n## (5) Listing 10 sessions, %d interleaved runs each (process start to exit)\n\n", o.listReps);
    std::printf("| command | median (ms) | p90 (ms) | x /bin/true | failures |\n|---|---|---|---|---|\n");
    double t = median(listMs["/bin/true"]);
    for (const char* n : {"/bin/true", "vorn list", "tmux ls"}) {
      std::vector<double> ok;
      int bad = 0;
      // Separates the -1 of failed runs from the times, so that failures are counted but do not
      // pull the median down. The comma expression gives both branches a value of type int.
      for (double v : listMs[n]) (v < 0 ? ++bad : (ok.push_back(v), 0));
      std::printf("| `%s` | %s | %s | %s | %d |\n", n, fmtd(median(ok), 3).c_str(), fmtd(percentile(ok, 90), 3).c_str(),
                  t > 0 ? fmtd(median(ok) / t).c_str() : "-", bad);
    }
  }
  std::fflush(stdout);
}

// utime + stime of a process, in seconds; every thread of it included.
double cpuSecondsOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces and parentheses, so
  // counting fields is reliable only after the last closing one. An empty file, from a process
  // that is gone, gives -1.
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(paren + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  // The kernel counts in clock ticks: at 100 per second, 150 user and 50 system ticks make 2.0 s.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A vorn daemon started by the driver itself, so its pid (and CPU time) is known; extra goes into its
// environment only. Output to <root>/daemon.log.
pid_t startDaemon(World& w, const std::vector<std::string>& extra) {
  std::vector<std::string> env = w.env;
  env.insert(env.end(), extra.begin(), extra.end());
  // The pointers are collected only after the insert above, which may move the strings. env must
  // live until posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{vornBinary, "daemon"};
  auto argv = argvOf(args);
  std::string log = w.root + "/daemon.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order, so stderr follows stdout into the log that was opened just before.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("spawn vorn daemon: " + std::string(std::strerror(rc)));
  std::string sock = w.root + "/run/vorn/vorn.sock";
  auto deadline = Clock::now() + 20s;
  // Returns only once the daemon answers on its socket, so the caller can start a client right
  // away. Each turn also checks whether the process has ended, which reports a failed start at
  // once instead of after 20 s. The daemon is a child of the driver, so the caller has to reap it.
  while (!vorn::cli::daemonAnswers(sock)) {
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) die("vorn daemon exited at start; see " + log);
    if (Clock::now() > deadline) die("vorn daemon: no socket at " + sock + " within 20 s");
    std::this_thread::sleep_for(20ms);
  }
  return pid;
}

// The same daemon, session and client twice: once streaming to a relay that plays the phone, once with no
// relay configured; rounds interleaved. The phone verifies every line it opens, so "received" means the
// file's content in order.
void figureRelay(const std::string& base, const std::string& data, const Options& o) {
  // Made before the daemons, because its URL goes into the environment of the relayed one, and
  // alive until the end of the figure.
  vorn::bench::PhoneRelay relay;
  struct Side {
    bool relayed;
    std::unique_ptr<World> world;
    pid_t daemon = -1;
    std::unique_ptr<Term> term;
  };
  std::vector<Side> sides;
  for (bool relayed : {true, false}) {
    Side s{relayed, std::make_unique<World>(base, relayed ? "vorn-relay" : "vorn-norelay"), -1, nullptr};
    s.daemon = startDaemon(*s.world, relayed ? std::vector<std::string>{"VORN_RELAY_URL=" + relay.URL()}
                                             : std::vector<std::string>{});
    s.term = std::make_unique<Term>(*s.world, std::vector<std::string>{vornBinary, "new", "bench"});
    if (!s.term->WaitFor(Prompt, 20s)) die("vorn: no prompt on the outer terminal; it last showed: " + s.term->Last());
    sides.push_back(std::move(s));
  }
  // The session's stream starts at the announce tick after the phone's key (every 3 s), scrollback first.
  if (!relay.WaitUntil([](const auto& st) { return st.frames > 0; }, 20000ms))
    die("relay: no sealed output frame within 20 s (connections " +
        std::to_string(relay.Snapshot().connections) + ", unopened frames " +
        std::to_string(relay.Snapshot().unopened) + ")");
  // Clears both terminals of what came in while the relay was awaited, so the first round starts
  // as quiet as the later ones.
  for (auto& s : sides) s.term->Drain(300ms);

  struct Round {
    double secs = 0, bytes = 0, cpu = 0;
    // A relaySecs of -1 means the phone did not see the end marker. col leaves negative values
    // out, so the number of remaining ones is the number of rounds that caught up.
    double relaySecs = -1, relayBytes = 0, newLines = 0, phoneCpu = 0;
  };
  std::map<bool, std::vector<Round>> rounds;
  std::string cmd = "cat " + data + "; " + MarkerCmd + "\r";
  // The cut last line counts as one: 64 MiB in 80-byte lines is 838860.8, so 838861.
  const double fileLines = std::ceil(static_cast<double>(static_cast<std::size_t>(o.mib) << 20) /
                                     static_cast<double>(vorn::bench::TextLineLen));
  // Taken after the start-up traffic. Subtracting it limits the counts of jumps and broken lines
  // to the measured rounds, while connections and frames are reported from the very start.
  auto first = relay.Snapshot();
  for (int r = 0; r < o.rounds; ++r) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      Side& s = sides[(i + static_cast<std::size_t>(r)) % sides.size()];
      Round out;
      // All per-round values are differences from these readings, taken before the command is
      // typed. The wait below needs the old marker count too: only a higher one proves that this
      // round's marker arrived.
      auto before = relay.Snapshot();
      double cpu0 = cpuSecondsOf(s.daemon);
      double phone0 = relay.CPUSeconds();
      s.term->ResetBytes();
      auto t0 = Clock::now();
      s.term->Type(cmd);
      bool ok = s.term->WaitFor(Marker, 120s);
      out.secs = secondsSince(t0);
      out.bytes = static_cast<double>(s.term->Bytes());
      if (!ok) {
        std::fprintf(stderr, "relay figure, %s: no end marker within 120 s\n", s.relayed ? "relay" : "no relay");
        // The round is not recorded for this side, so it appears neither in the medians nor in the
        // number of rounds run.
        continue;
      }
      if (s.relayed) {
        // The phone's copy may trail the local one; a stream that never catches up shows as a timeout.
        if (relay.WaitUntil([&](const auto& st) { return st.markers > before.markers; }, 120000ms)) {
          auto after = relay.Snapshot();
          // Measured from the same start as the local time, so the two can be compared directly.
          // The marker's own time stamp is used, not the moment when the wait returned.
          out.relaySecs = std::chrono::duration<double>(after.markerAt - t0).count();
          out.relayBytes = static_cast<double>(after.plainAtMarker - before.plainBytes);
          out.newLines = static_cast<double>(after.newLines - before.newLines);
        }
      }
      s.term->WaitFor(Prompt, 30s);
      s.term->Drain(300ms);
      // Read after the phone has caught up, so that sealing and sending done after the local
      // marker still count in this round.
      out.cpu = cpuSecondsOf(s.daemon) - cpu0;
      out.phoneCpu = relay.CPUSeconds() - phone0;
      std::fprintf(stderr, "relay %-8s %.3f s %.0f bytes, daemon cpu %.3f s, phone %.3f s %.0f bytes %.0f lines\n",
                   s.relayed ? "on" : "off", out.secs, out.bytes, out.cpu, out.relaySecs, out.relayBytes,
                   out.newLines);
      rounds[s.relayed].push_back(out);
    }
  }
  // Let a stream that fell behind resynchronise, so the counts below include it.
  std::this_thread::sleep_for(3500ms);
  auto last = relay.Snapshot();
  for (auto& s : sides) {
    s.term->Close();
    stopWorld(*s.world);
    // Each daemon is a direct child of the driver and stays a zombie until it is reaped here.
    // stopWorld has already ended it, so the wait is short.
    int st;
    ::waitpid(s.daemon, &st, 0);
  }

  // Collects one field over the recorded rounds of one side, chosen by a member pointer, and
  // leaves out negative values.
  auto col = [&](bool relayed, double Round::*field) {
    std::vector<double> v;
    for (const auto& rd : rounds[relayed])
      if (rd.*field >= 0) v.push_back(rd.*field);
    return v;
  };
  double mib = o.mib;
  double onSecs = median(col(true, &Round::secs)), offSecs = median(col(false, &Round::secs));
  double onCpu = median(col(true, &Round::cpu)), offCpu = median(col(false, &Round::cpu));
  double produced = median(col(true, &Round::bytes));
  double received = median(col(true, &Round::relayBytes));
  double sealedMiB = received / 1048576.0;
  auto relayRounds = col(true, &Round::relaySecs);
  std::size_t caughtUp = relayRounds.size();
  std::size_t ranOn = rounds[true].size();

  std::printf("\n## (6) Relay: cat of a %d MiB text file with a local client attached, relay on and off, %d "
              "interleaved rounds\n\n",
              o.mib, o.rounds);
  std::printf("| | relay on | relay off |\n|---|---|---|\n");
  std::printf("| local client: median time (s) | %s | %s |\n", fmtd(onSecs, 3).c_str(), fmtd(offSecs, 3).c_str());
  std::printf("| local client: MiB/s | %s | %s |\n", fmtd(mib / onSecs, 1).c_str(), fmtd(mib / offSecs, 1).c_str());
  std::printf("| local client: bytes reached the terminal (median) | %.0f | %.0f |\n", produced,
              median(col(false, &Round::bytes)));
  std::printf("| daemon CPU per round, utime+stime (s, median) | %s | %s |\n", fmtd(onCpu, 3).c_str(),
              fmtd(offCpu, 3).c_str());
  std::printf("| daemon CPU per MiB of output (s) | %s | %s |\n", fmtd(onCpu / mib, 4).c_str(),
              fmtd(offCpu / mib, 4).c_str());
  std::printf("| the driver's relay thread (the phone), CPU per round (s, median) | %s | %s |\n",
              fmtd(median(col(true, &Round::phoneCpu)), 3).c_str(), fmtd(median(col(false, &Round::phoneCpu)), 3).c_str());
  // A ratio of times turned round to read as throughput: 0.5 s without the relay and 0.625 s with
  // it give 0.800x, or -20.0 %.
  std::printf("\nLocal throughput with the relay: %sx without it (%s %%).\n", fmtd(offSecs / onSecs, 3).c_str(),
              fmtd((offSecs / onSecs - 1) * 100, 1).c_str());
  std::printf("\n| phone side (relay on) | value |\n|---|---|\n");
  std::printf("| rounds whose end marker reached the phone | %zu of %zu |\n", caughtUp, ranOn);
  std::printf("| phone's time to the end marker (s, median) | %s |\n", fmtd(median(relayRounds), 3).c_str());
  std::printf("| bytes opened by the phone per round (median) / bytes produced | %.0f / %.0f = %s |\n", received,
              produced, produced > 0 ? fmtd(received / produced, 4).c_str() : "-");
  std::printf("| file lines verified in order per round (median) / lines in the file | %.0f / %.0f |\n",
              median(col(true, &Round::newLines)), fileLines);
  std::printf("| resyncs: places the line numbers jumped (lines replayed, lines missing) | %zu (%zu, %zu) |\n",
              last.jumps - first.jumps, last.replayedLines - first.replayedLines,
              last.missingLines - first.missingLines);
  std::printf("| lines inside the file's output that were not file lines | %zu |\n", last.brokenLines - first.brokenLines);
  std::printf("| relay connections / frames opened / frames that did not open | %zu / %zu / %zu |\n",
              last.connections, last.frames, last.unopened);
  std::printf("| wire bytes per plain byte (framing and sealing) | %s |\n",
              last.plainBytes > 0 ? fmtd(static_cast<double>(last.wireBytes) / static_cast<double>(last.plainBytes), 4).c_str() : "-");
  // Nothing received would mean dividing by zero. The second value charges the relay only with the
  // CPU time beyond the run without it: 1.2 s against 0.4 s for 64 MiB gives 0.0125 s per MiB.
  if (sealedMiB > 0)
    std::printf("| daemon CPU per MiB sealed: all / above relay off (s) | %s / %s |\n", fmtd(onCpu / sealedMiB, 4).c_str(),
                fmtd((onCpu - offCpu) / sealedMiB, 4).c_str());
  std::fflush(stdout);
}

// Duplicates collapse in the set, and the order on the command line has no effect on the order in
// which figures or systems run.
std::set<std::string> splitSet(const std::string& s) {
  std::set<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) out.insert(item);
  return out;
}

std::string baseDir;

// 130 is 128 plus SIGINT (2), the status a shell gives an interrupted command. _Exit runs no
// destructors and no exit handlers, which would not be allowed inside a signal handler.
void onSignal(int) {
  // The worlds are stopped by the caller's trap; only leave.
  std::_Exit(130);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves i past it, so the loop does not read the value as an
    // option.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + a);
      return argv[++i];
    };
    if (a == "--vorn") vornBinary = next();
    else if (a == "--vorn-base") vornBaseBinary = next();
    else if (a == "--floor") floorBinary = next();
    else if (a == "--only") o.figures = splitSet(next());
    else if (a == "--systems") o.systems = splitSet(next());
    else if (a == "--rounds") o.rounds = std::stoi(next());
    else if (a == "--samples") o.samples = std::stoi(next());
    else if (a == "--mib") o.mib = std::stoi(next());
    else if (a == "--list-runs") o.listReps = std::stoi(next());
    else die("unknown argument " + a);
  }
  o.systems.insert("direct");  // every ratio is to it
  // Done after parsing, so that a --systems list given in any position does not drop the base
  // binary.
  if (!vornBaseBinary.empty()) o.systems.insert("vorn-base");
  std::signal(SIGINT, onSignal);
  // Writing to a connection that the other side has closed then fails with EPIPE instead of ending
  // the driver before it could stop its worlds.
  std::signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/vb-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  baseDir = tmpl;
  // With --mib 1 both names are text1; the second makeText then writes the same content again.
  std::string data = baseDir + "/text" + std::to_string(o.mib);
  std::string data1m = baseDir + "/text1";
  makeText(data, static_cast<std::size_t>(o.mib) << 20);
  makeText(data1m, 1 << 20);

  std::printf("# vorn benchmark run\n\nvorn: %s; %u CPUs; load average at start: ", vornBinary.c_str(),
              std::thread::hardware_concurrency());
  {
    std::ifstream la("/proc/loadavg");
    std::string l;
    std::getline(la, l);
    std::printf("%s\n", l.c_str());
  }
  std::fflush(stdout);

  if (o.figures.count("throughput")) figureThroughput(baseDir, data, o);
  if (o.figures.count("echo")) figureEcho(baseDir, o);
  if (o.figures.count("attach")) figureAttach(baseDir, data1m, o);
  // Memory and list share one set of worlds and sessions, so either name runs the whole function
  // and only the tables asked for are printed.
  if (o.figures.count("memory") || o.figures.count("list")) figureMemoryAndList(baseDir, o);
  if (o.figures.count("relay")) figureRelay(baseDir, data, o);

  // Reached only when every figure came back, and by then each has stopped its own worlds, so
  // nothing still uses the directory.
  std::filesystem::remove_all(baseDir);
  return 0;
}
