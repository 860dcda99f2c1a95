#pragma once

#include <functional>
#include <utility>

#include "base/context.hpp"

namespace vorn::cli {

// signalContext derives a context from parent that ends on the first SIGINT or SIGTERM. While any such
// context is live the two signals are caught (and turned into cancellations) instead of ending the
// process; once the last one ends, by a signal, by its cancel function or with its parent, the
// dispositions that were there before come back, so a later Ctrl+C gets the usual handling again.
// Nothing is done to any thread's signal mask. The cancel function may be called from any thread, any
// number of times; when it returns, this context no longer catches anything.
std::pair<base::Context, std::function<void()>> signalContext(const base::Context& parent);

}  // namespace vorn::cli
