/*
 * Runs blocking HTTP exchanges through a libcurl that is loaded at run time. Get, Post and Stream
 * all end in perform, which checks the scheme, fetches the shared function table from curl() and
 * sets up one easy handle per call. While the transfer runs, curl calls onHeaderLine and onBody,
 * which share an Exchange and pass the final status, then the body chunks, to the caller's
 * functions. With a Cancel, the transfer runs on a multi handle between Arm and Disarm, so that
 * Now can wake it from another thread.
 */
#include "http/http.hpp"

#include <dlfcn.h>
#include <strings.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <curl/curl.h>

#include "base/quote.hpp"
#include "base/url.hpp"

namespace vorn::http {
namespace {

// The few libcurl entry points we use, resolved from the shared library; curl.h is here for the
// types and constants only, so the executable never links libcurl.
struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  // The multi interface, for a request that another thread may cancel.
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

// F is deduced from the table field, so each symbol is cast to the type that field declares. A
// missing symbol leaves null there and returns false.
template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// On success the caller owns *handle, and the table is usable only while that handle stays open.
// On failure *handle is untouched and nothing stays loaded.
base::Result<Curl> open(const std::string& soname, void** handle) {
  // RTLD_NOW makes unresolved functions fail here instead of in the middle of a request;
  // RTLD_LOCAL keeps curl's symbols out of the lookups of libraries loaded later.
  void* lib = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(fmt::format("cannot load {}: {}", soname, why ? why : "unknown error"));
  }
  Curl c{};
  // One missing symbol refuses the whole library, so a table that is handed out has no null entry
  // and callers need not test its fields.
  bool ok =
      resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
      resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_perform", c.easy_perform) &&
      resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
      resolve(lib, "curl_easy_cleanup", c.easy_cleanup) &&
      resolve(lib, "curl_easy_strerror", c.easy_strerror) &&
      resolve(lib, "curl_slist_append", c.slist_append) &&
      resolve(lib, "curl_slist_free_all", c.slist_free_all) &&
      resolve(lib, "curl_multi_init", c.multi_init) &&
      resolve(lib, "curl_multi_add_handle", c.multi_add_handle) &&
      resolve(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
      resolve(lib, "curl_multi_perform", c.multi_perform) && resolve(lib, "curl_multi_poll", c.multi_poll) &&
      resolve(lib, "curl_multi_wakeup", c.multi_wakeup) &&
      resolve(lib, "curl_multi_info_read", c.multi_info_read) &&
      resolve(lib, "curl_multi_cleanup", c.multi_cleanup);
  if (!ok) {
    ::dlclose(lib);
    return base::Fail(fmt::format("cannot load {}: missing curl functions", soname));
  }
  *handle = lib;
  return c;
}

std::once_flag loadOnce;
std::optional<base::Result<Curl>> loaded;  // written once under loadOnce, then only read

// A failure is stored just like a success: later requests get the same error without another
// attempt to load. The reference stays valid because loaded is not written again.
const base::Result<Curl>& curl() {
  std::call_once(loadOnce, [] {
    void* handle = nullptr;
    auto c = open("libcurl.so.4", &handle);
    if (c) {
      // Kept for the life of the process: curl's global state must outlive every request.
      if (CURLcode rc = c->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
        c = base::Fail(fmt::format("cannot initialise libcurl: {}", c->easy_strerror(rc)));
    }
    loaded.emplace(std::move(c));
  });
  return *loaded;
}

bool hasHTTPScheme(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::LowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(url.substr(0, colon));
}

// One exchange's state, reached from curl's callbacks.
struct Exchange {
  const Curl* api = nullptr;
  CURL* easy = nullptr;
  const Client::HeadersFn* onHeaders = nullptr;
  const Client::DataFn* onData = nullptr;
  std::optional<base::Error> own;  // an error of our callbacks, returned unchanged
  bool headersDone = false;
  bool location = false;  // the current header block names a redirect target
  int status = 0;
};

// curl passes one header line per call, not null-terminated, and takes any return value other than
// size * n as an order to abort.
size_t onHeaderLine(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(buf, size * n);
  // Each response in a redirect chain begins with its own status line, so a Location from the
  // previous one must not count for this one.
  if (line.starts_with("HTTP/")) ex->location = false;
  if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) ex->location = true;
  // Only the blank line that ends a header block goes further; by then it is known whether the
  // block had a Location.
  if (line != "\r\n" && line != "\n") return size * n;
  long code = 0;
  ex->api->easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return size * n;  // an interim response; the real one follows
  bool follows = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  // A 302 with a Location is passed over in silence, but a 302 without one is final and its status
  // reaches the caller.
  if (follows && ex->location) return size * n;  // curl goes on to the next response
  ex->headersDone = true;
  ex->status = static_cast<int>(code);
  if (ex->onHeaders && *ex->onHeaders) {
    if (auto r = (*ex->onHeaders)(ex->status); !r) {
      // A callback can tell curl no more than a byte count, so the error is kept here and perform
      // picks it up once curl has stopped.
      ex->own = r.error();
      return 0;
    }
  }
  return size * n;
}

// The chunk points into curl's buffer and is valid during this call only, so onData must copy what
// it wants to keep.
size_t onBody(char* ptr, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->onData && *ex->onData) {
    if (auto r = (*ex->onData)(std::string_view(ptr, size * n)); !r) {
      ex->own = r.error();
      return 0;
    }
  }
  return size * n;
}

// Holds pointers and views only; the caller's strings must live until perform returns. The last
// three fields are read for POST alone.
struct Request {
  const char* method;
  const std::string* url;
  std::string_view contentType;
  std::string_view body;
  std::string_view bearer;  // empty: no Authorization header
};

// Runs easy to its end as curl_easy_perform would, on a multi handle that cancel can wake.
CURLcode performCancellable(const Curl& c, CURL* easy, Cancel& cancel) {
  CURLM* multi = c.multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  c.multi_add_handle(multi, easy);
  // This result stands when the request was cancelled beforehand, or when the loop ends before
  // curl reports the transfer as done.
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  // The wake function uses multi, so it may stay armed only while multi exists.
  if (cancel.Arm([&c, multi] { c.multi_wakeup(multi); })) {
    for (int running = 1; running > 0 && !cancel.Done();) {
      if (c.multi_perform(multi, &running) != CURLM_OK) break;
      // Sleeps until there is socket activity, a wakeup or one second has passed. curl remembers a
      // wakeup sent before the poll begins, so a cancel that falls between Done and this call is
      // not lost.
      if (running > 0) c.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Now calls the wake function with the Cancel's lock held, so once Disarm returns no wakeup is
    // running or can start, and multi can be destroyed.
    cancel.Disarm();
    int left = 0;
    // multi_perform reports on the multi handle only; the transfer's own result comes in its DONE
    // message.
    while (CURLMsg* m = c.multi_info_read(multi, &left))
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) rc = m->data.result;
  }
  c.multi_remove_handle(multi, easy);
  c.multi_cleanup(multi);
  return rc;
}

// An HTTP error status is no failure here: a 404 reaches onHeaders like a 200, and the result is
// an error only if the exchange or a callback failed.
base::Result<void> perform(std::chrono::milliseconds limit, Cancel* cancel, const Request& req,
                           const Client::HeadersFn& onHeaders, const Client::DataFn& onData) {
  auto describe = [&](const std::string& why) {
    return base::Error(fmt::format("{} {}: {}", req.method, base::Quote(base::RedactedURL(*req.url)), why));
  };
  // Checked here so that an empty base URL fails the way a bad scheme does, and so that curl never
  // guesses a scheme for a URL without one.
  if (!hasHTTPScheme(*req.url))
    return base::Fail(
        describe(fmt::format("unsupported protocol scheme {}", base::Quote(schemeOf(*req.url)))));
  const auto& api = curl();
  if (!api) return base::Fail(describe(api.error().Message()));
  const Curl& c = *api;

  CURL* easy = c.easy_init();
  if (easy == nullptr) return base::Fail(describe("cannot create a curl handle"));
  curl_slist* headers = nullptr;
  // Holds headers by reference, so it frees the list as it stands at the end, not the null it
  // starts from. The easy handle goes first because curl uses the list without copying it.
  struct Cleanup {
    const Curl& c;
    CURL* easy;
    curl_slist*& headers;
    ~Cleanup() {
      c.easy_cleanup(easy);
      if (headers) c.slist_free_all(headers);
    }
  } cleanup{c, easy, headers};

  Exchange ex{&c, easy, &onHeaders, &onData, std::nullopt, false, false, 0};
  char errbuf[CURL_ERROR_SIZE] = {0};
  // easy_setopt is variadic and converts nothing, so numbers must be passed in exactly the type
  // curl reads, hence the 1L constants and the casts.
  c.easy_setopt(easy, CURLOPT_URL, req.url->c_str());
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // we run on threads; no SIGALRM-based timeouts
  c.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  c.easy_setopt(easy, CURLOPT_HEADERDATA, &ex);
  c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  c.easy_setopt(easy, CURLOPT_WRITEDATA, &ex);
  std::string contentType, authorization;
  struct Wipe {
    std::string& s;
    ~Wipe() { std::fill(s.begin(), s.end(), '\0'); }
  } wipe{authorization};
  if (std::string_view(req.method) == "POST") {
    contentType = fmt::format("Content-Type: {}", req.contentType);
    // slist_append copies the string and returns the list's head, which has to be stored back each
    // time.
    headers = c.slist_append(headers, contentType.c_str());
    headers = c.slist_append(headers, "Expect:");  // send the body at once, as any small client does
    if (!req.bearer.empty()) {
      authorization = fmt::format("Authorization: Bearer {}", req.bearer);
      headers = c.slist_append(headers, authorization.c_str());
    }
    c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    c.easy_setopt(easy, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes and lack a terminator. curl does not copy
    // POSTFIELDS, so the body must outlive the transfer.
    c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
  }

  CURLcode rc = cancel ? performCancellable(c, easy, *cancel) : c.easy_perform(easy);
  // The order of these checks matters: a cancel outranks every other outcome, even a transfer that
  // had just finished, and a callback's error must come before rc, which then holds only curl's
  // report of the abort.
  if (cancel && cancel->Done()) return base::Fail(base::ErrCanceled);
  if (ex.own) return base::Fail(*ex.own);
  if (rc != CURLE_OK) return base::Fail(describe(errbuf[0] != '\0' ? errbuf : c.easy_strerror(rc)));
  if (!ex.headersDone) {
    // A response without a header block end seen by the callback (should not happen); take curl's word.
    long code = 0;
    c.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    ex.status = static_cast<int>(code);
    if (onHeaders) {
      if (auto r = onHeaders(ex.status); !r) return r;
    }
  }
  return {};
}

}  // namespace

// done_ is set before the wakeup, so the woken request finds it true. The wake function runs under
// mu_, which is not recursive, so it must not call back into this Cancel.
void Cancel::Now() {
  std::lock_guard lk(mu_);
  done_ = true;
  if (wake_) wake_();
}

bool Cancel::Done() {
  std::lock_guard lk(mu_);
  return done_;
}

// Testing and storing under one lock leaves no gap: either Now came first and the request is
// refused, or a later Now finds the wake function.
bool Cancel::Arm(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (done_) return false;
  wake_ = std::move(wake);
  return true;
}

// done_ is left alone, so a cancelled object stays cancelled for later requests.
void Cancel::Disarm() {
  std::lock_guard lk(mu_);
  wake_ = nullptr;
}

base::Result<void> TryLoad(const std::string& soname) {
  void* handle = nullptr;
  auto c = open(soname, &handle);
  if (!c) return base::Fail(c.error());
  ::dlclose(handle);
  return {};
}

// Any final status counts as success, to be read from Status. After an error the part of the body
// already collected is dropped.
base::Result<Response> Client::Get(const std::string& url) const {
  Response resp;
  auto r = perform(
      limit_, cancel_, {"GET", &url, {}, {}, {}},
      [&](int st) -> base::Result<void> {
        resp.Status = st;
        return {};
      },
      [&](std::string_view chunk) -> base::Result<void> {
        resp.Body.append(chunk);
        return {};
      });
  if (!r) return base::Fail(r.error());
  return resp;
}

base::Result<Response> Client::Post(const std::string& url, std::string_view contentType,
                                    std::string_view body, std::string_view bearer) const {
  Response resp;
  auto r = perform(
      limit_, cancel_, {"POST", &url, contentType, body, bearer},
      [&](int st) -> base::Result<void> {
        resp.Status = st;
        return {};
      },
      [&](std::string_view chunk) -> base::Result<void> {
        resp.Body.append(chunk);
        return {};
      });
  if (!r) return base::Fail(r.error());
  return resp;
}

// Nothing is collected here, so chunks handed to onData before a failure cannot be taken back.
base::Result<void> Client::Stream(const std::string& url, const HeadersFn& onHeaders,
                                  const DataFn& onData) const {
  return perform(limit_, cancel_, {"GET", &url, {}, {}, {}}, onHeaders, onData);
}

}  // namespace vorn::http
