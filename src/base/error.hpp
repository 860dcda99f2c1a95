#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vorn::base {

// Error is a message plus the error it wraps. Sentinels are compared by identity, so a caller can
// find one through any number of wraps. Copies share their node and compare equal.
class Error {
 public:
  Error();  // "unknown error"; exists so Result<T> can be default-built in containers
  explicit Error(std::string message);

  // A system error: the message is strerror(code), optionally behind "<context>: ".
  static Error FromErrno(int code, std::string_view context = {});

  const std::string& Message() const { return node_->message; }
  // A new error whose message is `message` and whose cause is this one ("%w" in a format).
  Error Wrap(std::string message) const;
  // "<phrase>: <message>", wrapping this one.
  Error Context(std::string_view phrase) const;
  // True when this error or one it wraps is `target` (by identity, never by text).
  bool Is(const Error& target) const;
  // The system error code of the first wrapped system error, or 0.
  int Errno() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    int sysErrno = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// The stream sentinels are never destroyed: a thread still reading while the process exits may return
// one after static destructors have run.
// End of a stream before the first byte of what was asked for.
inline const Error& ErrEOF = *new Error("EOF");
// End of a stream part-way through what was asked for.
inline const Error& ErrUnexpectedEOF = *new Error("unexpected EOF");
// A context that was cancelled.
inline const Error& ErrCanceled = *new Error("context canceled");

}  // namespace vorn::base

template <>
struct fmt::formatter<vorn::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
