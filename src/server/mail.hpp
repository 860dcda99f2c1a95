#pragma once

// Delivery of sign-in codes. By SMTP through libcurl, on one owned thread (curl's easy interface
// blocks), TLS required unless the operator allows plain text; or, when the operator asks for it,
// written to the server's log for a machine without mail.

#include <memory>
#include <string>

#include "base/asio.hpp"
#include "base/error.hpp"
#include "server/options.hpp"

namespace vorn::server {

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Completes when the message is handed over (or refused), or with Pending after a while: a slow mail
  // server must not hold the client's request past its own time limit.
  virtual asio::awaitable<base::Result<void>> SendCode(std::string to, std::string code) = 0;
  virtual void Stop() {}
};

// An error whose Is() tells "still sending" from a failure.
inline const base::Error ErrMailPending{"mail still being sent"};

// Checks the settings and makes the mailer they ask for. host names the service in the sender.
base::Result<std::unique_ptr<Mailer>> NewMailer(const MailOptions& opts, const std::string& host,
                                                asio::any_io_executor ex);

// The whole message as sent (headers and body, CRLF line ends).
std::string CodeMessage(const std::string& from, const std::string& to, const std::string& code,
                        std::time_t now);

}  // namespace vorn::server
