/*
 * Builds errors as immutable nodes, each pointing to the error it wraps. Wrapping puts a new node
 * in front and leaves the old chain untouched, so copies can share it; Is and Errno walk from the
 * newest node to the oldest.
 */
#include "base/error.hpp"

#include <cstring>

namespace vorn::base {

Error::Error() : Error(std::string("unknown error")) {}

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, 0})) {}

Error Error::FromErrno(int code, std::string_view context) {
  std::string msg = std::strerror(code);
  if (!context.empty()) msg = fmt::format("{}: {}", context, msg);
  return Error(std::make_shared<const Node>(Node{std::move(msg), nullptr, code}));
}

Error Error::Wrap(std::string message) const {
  return Error(std::make_shared<const Node>(Node{std::move(message), node_, 0}));
}

Error Error::Context(std::string_view phrase) const {
  return Wrap(fmt::format("{}: {}", phrase, node_->message));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n == target.node_.get()) return true;
  return false;
}

int Error::Errno() const {
  // Wrapping nodes hold 0 and are passed over, so an ENOENT error wrapped twice still yields
  // ENOENT.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get())
    if (n->sysErrno != 0) return n->sysErrno;
  return 0;
}

}  // namespace vorn::base
