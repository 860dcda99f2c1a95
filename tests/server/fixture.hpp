#pragma once

// Shared pieces of the service's tests: a child process with pipes, vorn-server run as a process on a
// free port of 127.0.0.1 with its log in a file, and the test's mail server.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vorn::testing {

// A process with its standard input and output on pipes; standard error goes to errPath (or is
// dropped). Killed with its process group when the object goes.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Env& env, const std::string& errPath = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, without its line end; nothing at the deadline or the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = 20s);
  void Write(const std::string& data);
  void CloseInput();
  void CloseOutput();  // the process's next writes there fail
  // Signals the process and waits for it; its exit status or 128+signal, -1 when it does not end.
  int Stop(int sig, std::chrono::milliseconds timeout = 10s);
  int Wait(std::chrono::milliseconds timeout);
  int Pid() const { return pid_; }

 private:
  int pid_ = -1, in_ = -1, out_ = -1;
  std::string buf_;
  int status_ = -1;
};

// vorn-server on 127.0.0.1 with a port of its own choosing, its state in a temporary directory and its
// log in a file. Mail goes to the log unless args say otherwise.
class ServerProc {
 public:
  // wrapper goes before the server's command line (e.g. prlimit and its arguments).
  explicit ServerProc(std::vector<std::string> args = {}, const std::string& configToml = "",
                      std::vector<std::string> wrapper = {});
  std::string URL() const { return url_; }
  std::string Log() const;
  // Waits until the log holds text; returns whether it did.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  // The newest code the log delivered to email, waiting for a new one after `after` codes.
  std::string CodeFor(const std::string& email, std::size_t after = 0) const;
  int Stop(int sig = SIGTERM) { return proc_->Stop(sig); }
  int Pid() const { return proc_->Pid(); }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string log_;
  std::unique_ptr<Child> proc_;
  std::string url_;
};

// The test's mail server (tests/server/smtpd.py): STARTTLS required, its certificate in CAFile.
class MailServer {
 public:
  MailServer();
  // plain: a server that offers no STARTTLS; port: that port rather than a free one (0).
  MailServer(bool plain, int port);
  std::string URL() const { return "smtp://127.0.0.1:" + port_; }
  std::string CAFile() const { return dir_ / "ca.pem"; }
  // The next message received, as the server's JSON line.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 20s) { return proc_->ReadLine(timeout); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> proc_;
  std::string port_;
};

// redis-server on a free port of 127.0.0.1, persisting nothing. Stop and Start keep the port, so a
// client sees the same server go away and come back.
class RedisServer {
 public:
  RedisServer();
  std::string URL() const { return "redis://127.0.0.1:" + port_; }
  std::string Port() const { return port_; }
  void Start();
  void Stop();
  // Runs redis-cli against it; its standard output.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  std::string port_;
  std::unique_ptr<Child> proc_;
};

// A free TCP port on 127.0.0.1 (bound and released; the caller binds it again soon after).
int FreePort();
int PortOf(const std::string& url);

// A TCP connection to 127.0.0.1:port from the loopback address source (any of 127.0.0.0/8), so that a
// test can be many clients; -1 when it fails.
int DialFrom(const std::string& source, int port);
// One HTTP/1.1 request written whole on a connection from source, and the answer read until the server
// closes (the request asks it to) or the limit passes. Status 0 when nothing came.
struct RawResponse {
  int Status = 0;
  std::string Head, Body;
};
RawResponse RawRequest(const std::string& source, int port, const std::string& request,
                       std::chrono::milliseconds limit = 20s);
// A JSON POST as a browser or a proxy might send it: extra header lines end with "\r\n".
RawResponse PostFrom(const std::string& source, int port, const std::string& path, const std::string& body,
                     const std::string& extraHeaders = "", const std::string& type = "application/json");

std::string ServerBinary();
std::string TestDataDir();
// An isolated environment for vorn whose server.url is url.
struct URLSandbox : Sandbox {
  explicit URLSandbox(const std::string& url);
};
// A six-digit code inside text, the first one.
std::string CodeIn(const std::string& text);

}  // namespace vorn::testing

namespace vorn::testing {

// `vorn login` in box against srv (codes from srv's log); returns the signed-in user id.
std::string SignInWithCLI(Sandbox& box, const ServerProc& srv, const std::string& email);
// A token of the given role for email, signed in over HTTP.
std::string TokenFor(const ServerProc& srv, const std::string& email, const std::string& role);
// The relay URL of a channel.
std::string RelayURL(const ServerProc& srv, const std::string& userID, const std::string& role,
                     const std::string& token);
std::string PhoneScript();

}  // namespace vorn::testing
