#pragma once

// OpenSSL is loaded when first needed instead of being linked in. Most commands never touch it, and a
// linked-in OpenSSL makes every start of the executable load two libraries and relocate their tables
// (some 450 KiB of pointers, a page fault each 4 KiB) before main runs. The functions we call are
// defined by us under OpenSSL's own names (openssl_symbols.inc): each forwards to the system's
// libssl.so.3 or libcrypto.so.3, and the first call to any of them loads both.

#include "base/error.hpp"

namespace vorn::base {

// Loads libssl.so.3 and libcrypto.so.3 once, for every thread. Callers that can report a failure call
// this first; a call that reaches OpenSSL without it ends the process with the cause if loading fails.
Result<void> LoadOpenSSL();

}  // namespace vorn::base
