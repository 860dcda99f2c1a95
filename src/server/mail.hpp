#pragma once

// Delivery of sign-in codes. By SMTP through libcurl, on one owned thread (curl's easy interface
// blocks) that the mailer joins when it goes, TLS required unless the operator allows plain text; or,
// when the operator asks for it, written to the server's log for a machine without mail.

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
};

// An error whose Is() tells "still sending" from a failure.
inline const base::Error ErrMailPending{"mail still being sent"};
// A failure that the service's mail settings cause (TLS required but not offered, a refused login, an
// untrusted certificate): no later try succeeds until the operator changes them.
inline const base::Error ErrMailSettings{"the mail settings do not work"};

// Connects to the mail server as a send does (greeting, EHLO, STARTTLS when TLS is required, login),
// says NOOP and QUIT. ErrMailSettings, wrapped, when the settings are at fault; another error when the
// server could not be reached. Blocks for up to the connect limit: for the start only.
base::Result<void> CheckMailServer(const MailOptions& opts);

// Checks the settings and makes the mailer they ask for. host names the service in the sender.
base::Result<std::unique_ptr<Mailer>> NewMailer(const MailOptions& opts, const std::string& host,
                                                asio::any_io_executor ex);

// The whole message as sent (headers and body, CRLF line ends).
std::string CodeMessage(const std::string& from, const std::string& to, const std::string& code,
                        std::time_t now);

}  // namespace vorn::server
