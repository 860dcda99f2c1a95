/*
 * Builds the sign-in mail and delivers it through libcurl, or writes the code to the log instead.
 * NewMailer checks the settings and picks the mailer. For SMTP, SendCode queues a job on the loop,
 * a single worker thread sends it with blocking curl calls, and the result is posted back to wake
 * the waiting coroutine. The queue and the stop flag are shared between the threads under one
 * mutex; the waiter's timer and result are touched through the executor alone. CheckMailServer
 * tries the same connection settings without sending a mail.
 */
#include "server/mail.hpp"

#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "server/http.hpp"
#include "server/tokens.hpp"

namespace vorn::server {

std::string CodeMessage(const std::string& from, const std::string& to, const std::string& code,
                        std::time_t now) {
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::uint8_t id[12];
  RandomBytes(id, sizeof id);
  auto at = from.rfind('@');
  std::string domain = at == std::string::npos ? "localhost" : from.substr(at + 1);
  if (domain.ends_with('>')) domain.pop_back();
  return fmt::format(
      "Date: {}\r\nFrom: {}\r\nTo: <{}>\r\nSubject: Your vorn sign-in code: {}\r\nMessage-ID: <{}@{}>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
      "Your vorn sign-in code is {}\r\n\r\nIt is valid for 10 minutes. If you did not ask for it, ignore this "
      "mail.\r\n",
      date, from, to, code, HexOf(base::ByteView(id, sizeof id)), domain, code);
}

namespace {

class LogMailer final : public Mailer {
 public:
  asio::awaitable<base::Result<void>> SendCode(std::string to, std::string code) override {
    Logf(fmt::format("sign-in code for {}: {}", to, code));
    co_return base::Result<void>{};
  }
};

// The curl results that come from the settings rather than from the moment.
bool settingsFault(CURLcode rc) {
  switch (rc) {
    case CURLE_USE_SSL_FAILED:            // STARTTLS required, not offered or refused
    case CURLE_SSL_CONNECT_ERROR:         // smtps:// to a server that does not speak TLS, say
    case CURLE_PEER_FAILED_VERIFICATION:  // a certificate we do not trust, or for another name
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return true;
    default: return false;
  }
}

base::Error curlError(CURLcode rc, const char* errbuf) {
  // curl does not fill the buffer for every failure; the generic text for the code stands in when
  // it is empty.
  std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  if (settingsFault(rc)) return ErrMailSettings.Wrap(fmt::format("{}: {}", ErrMailSettings.Message(), text));
  return base::Error(text);
}

// What every exchange with the mail server shares: where, TLS, the login, the time limits.
void setupCurl(CURL* c, const MailOptions& opts, char* errbuf) {
  curl_easy_setopt(c, CURLOPT_URL, opts.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // TRY goes on in plain text when the server offers no STARTTLS; ALL fails the exchange instead.
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   static_cast<long>(opts.AllowPlaintext ? CURLUSESSL_TRY : CURLUSESSL_ALL));
  if (!opts.Username.empty()) curl_easy_setopt(c, CURLOPT_USERNAME, opts.Username.c_str());
  if (!opts.Password.empty()) curl_easy_setopt(c, CURLOPT_PASSWORD, opts.Password.c_str());
  if (!opts.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, opts.CAFile.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
}

std::string envelopeAddress(const std::string& from) {
  auto lt = from.rfind('<');
  auto gt = from.rfind('>');
  if (lt != std::string::npos && gt != std::string::npos && gt > lt) return from.substr(lt, gt - lt + 1);
  return "<" + from + ">";
}

// One thread sends the queued messages in turn; each result is posted back to the loop.
class SMTPMailer final : public Mailer {
 public:
  SMTPMailer(MailOptions opts, asio::any_io_executor ex) : opts_(std::move(opts)), ex_(std::move(ex)) {
    // Started in the constructor's body, when every member that run uses has been built.
    thread_ = std::thread([this] { run(); });
  }
  // Waits for the message being sent, if any; those still queued are dropped.
  ~SMTPMailer() override {
    {
      std::lock_guard lk(mu_);
      // Set under the mutex, so the worker cannot miss it between testing its condition and going
      // to sleep.
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Waits up to 10 seconds, while one exchange may take 30 and others may be queued ahead.
  // ErrMailPending therefore means that the outcome is not known yet, not that the mail failed:
  // the job stays queued and may still be sent.
  asio::awaitable<base::Result<void>> SendCode(std::string to, std::string code) override {
    struct Wait {
      explicit Wait(const asio::any_io_executor& ex) : timer(ex) {}
      asio::steady_timer timer;
      std::optional<base::Result<void>> result;
    };
    // Shared with the job's callback, because a result may arrive after this coroutine has timed
    // out and gone.
    auto wait = std::make_shared<Wait>(ex_);
    wait->timer.expires_after(std::chrono::seconds(10));
    Job job{to, CodeMessage(opts_.From, to, code, std::time(nullptr)),
            [wait, ex = ex_](base::Result<void> r) {
              // The callback runs on the worker thread, but the timer and the result belong to the
              // loop, so both are touched in a posted handler. The result is stored before the
              // cancel that wakes the waiter.
              asio::post(ex, [wait, r = std::move(r)] {
                wait->result = r;
                wait->timer.cancel();
              });
            }};
    {
      std::lock_guard lk(mu_);
      // Bounds the memory held when the mail server is slower than the sign-ins; the caller learns
      // of it at once instead of after the wait.
      if (queue_.size() >= 1000) co_return base::Fail("mail queue full");
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    // Nothing suspends between queueing the job and this wait. With the caller on the same
    // single-threaded loop, the posted cancel cannot run before the wait has begun, where it would
    // be lost.
    co_await wait->timer.async_wait(base::nothrow);
    if (!wait->result) co_return std::unexpected(ErrMailPending);
    co_return *wait->result;
  }

 private:
  struct Job {
    std::string to, message;
    std::function<void(base::Result<void>)> done;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is touched, so jobs left at shutdown are dropped without their
        // callback being called.
        if (stopping_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the mutex released, so SendCode can go on queueing during a slow exchange.
      auto r = send(job);
      if (!r) Logf(fmt::format("mail to {} failed: {}", job.to, r.error().Message()));
      job.done(std::move(r));
    }
  }

  base::Result<void> send(const Job& job) {
    CURL* c = curl_easy_init();
    if (c == nullptr) return base::Fail("curl_easy_init failed");
    struct Reader {
      const std::string* data;
      std::size_t pos = 0;
    } reader{&job.message};
    // curl calls this until it returns 0, which ends the message: 700 bytes through a 512-byte
    // buffer go as 512, 188 and 0. The plus sign turns the lambda into a plain function pointer,
    // which the variadic curl_easy_setopt needs.
    auto readFn = +[](char* buf, std::size_t size, std::size_t n, void* p) -> std::size_t {
      auto* r = static_cast<Reader*>(p);
      std::size_t take = std::min(size * n, r->data->size() - r->pos);
      std::memcpy(buf, r->data->data() + r->pos, take);
      r->pos += take;
      return take;
    };
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + job.to + ">").c_str());
    std::string from = envelopeAddress(opts_.From);
    setupCurl(c, opts_, errbuf);
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readFn);
    curl_easy_setopt(c, CURLOPT_READDATA, &reader);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    CURLcode rc = curl_easy_perform(c);
    // curl does not copy the recipient list, so it is freed only after the transfer.
    curl_slist_free_all(rcpt);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return base::Fail(curlError(rc, errbuf));
    return {};
  }

  MailOptions opts_;
  asio::any_io_executor ex_;
  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

// Blocks the calling thread for up to the 30 seconds that setupCurl allows.
base::Result<void> CheckMailServer(const MailOptions& opts) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Fail("curl_global_init failed");
  CURL* c = curl_easy_init();
  if (c == nullptr) return base::Fail("curl_easy_init failed");
  char errbuf[CURL_ERROR_SIZE] = {0};
  setupCurl(c, opts, errbuf);
  // With no recipient and no upload, curl connects, logs in and sends this command alone.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
  // Swallows the server's reply, which curl would otherwise print to standard output; returning
  // the full size tells curl that it was all taken.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return base::Fail(curlError(rc, errbuf));
  return {};
}

base::Result<std::unique_ptr<Mailer>> NewMailer(const MailOptions& in, const std::string& host,
                                                asio::any_io_executor ex) {
  if (in.Delivery == "log") {
    Logf(
        "WARNING: sign-in codes are written to this log, not mailed (--mail log); anyone who reads the log "
        "can sign in as any address");
    return std::unique_ptr<Mailer>(new LogMailer());
  }
  MailOptions opts = in;
  if (opts.URL.empty())
    return base::Fail(
        "no mail server: set --smtp-url (or mail.url), or --mail log on a machine without mail");
  if (!opts.URL.starts_with("smtps://") && !opts.URL.starts_with("smtp://"))
    return base::Fail("--smtp-url: want smtps://host[:port] or smtp://host[:port]");
  if (opts.URL.starts_with("smtp://") && opts.AllowPlaintext)
    Logf(
        "WARNING: mail may be sent without TLS (--smtp-plaintext): codes and the SMTP password can be read on "
        "the way");
  // Filled in before the check below, so a line break that came in with host is refused as well.
  if (opts.From.empty()) opts.From = "vorn <noreply@" + host + ">";
  // From is copied into the mail's header, where a line break would end the field and start
  // another.
  for (char ch : opts.From)
    if (ch == '\r' || ch == '\n') return base::Fail("--mail-from: holds a line break");
  // Done before the mailer starts its thread, since global initialisation is not thread-safe in
  // every build of libcurl. Repeated calls are allowed, so an earlier CheckMailServer does no
  // harm.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Fail("curl_global_init failed");
  return std::unique_ptr<Mailer>(new SMTPMailer(std::move(opts), std::move(ex)));
}

}  // namespace vorn::server
