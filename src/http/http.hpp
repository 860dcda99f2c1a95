#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vorn::http {

struct Response {
  int Status = 0;
  std::string Body;
};

// Cancel lets another thread end the requests of a Client at once: a request in progress, or one
// started later, fails with base::ErrCanceled.
class Cancel {
 public:
  void Now();  // any thread, any number of times
  bool Done();

  // Used by a request: wake is how Now interrupts it while it runs. False when already cancelled.
  bool Arm(std::function<void()> wake);
  void Disarm();

 private:
  std::mutex mu_;  // guards the fields below
  bool done_ = false;
  std::function<void()> wake_;
};

// Client makes blocking HTTP requests over libcurl, which is loaded on first use so that commands
// that speak no HTTP never pay for it. Each exchange as a whole (connect, send, headers, body) is
// limited to the client's time limit. Calls are independent and may run on any thread. Proxies,
// certificates and redirects behave as curl's defaults have them, except that redirects are followed
// (http and https only, at most 10) as the service's download links may need.
class Client {
 public:
  explicit Client(std::chrono::milliseconds limit, Cancel* cancel = nullptr)
      : limit_(limit), cancel_(cancel) {}

  base::Result<Response> Get(const std::string& url) const;
  // With a bearer, the request carries it as "Authorization: Bearer <bearer>".
  base::Result<Response> Post(const std::string& url, std::string_view contentType, std::string_view body,
                              std::string_view bearer = {}) const;

  using HeadersFn = std::function<base::Result<void>(int status)>;
  using DataFn = std::function<base::Result<void>(std::string_view chunk)>;
  // GET that hands the body over in pieces: onHeaders runs once the final status is known, onData for
  // each piece after it. An error of either aborts the transfer and is returned unchanged; a failure
  // of the exchange itself comes back as "GET \"<url>\": <cause>".
  base::Result<void> Stream(const std::string& url, const HeadersFn& onHeaders, const DataFn& onData) const;

 private:
  std::chrono::milliseconds limit_;
  Cancel* cancel_;
};

// Tries to load the named library as the first request does, without keeping it (tests a missing one).
base::Result<void> TryLoad(const std::string& soname);

}  // namespace vorn::http
