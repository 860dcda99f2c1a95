#pragma once

// OpenSSL is loaded when first needed instead of being linked in. Most commands never touch it, and a
// linked-in OpenSSL makes every start of the executable relocate its tables (some 450 KiB of pointers, a
// page fault each 4 KiB) before main runs. The functions we call are entry points of ours
// (openssl_stubs.S) that jump to the loaded library; the first call to any of them loads it. Those are
// x86-64 code: a build without VORN_OPENSSL_ON_DEMAND links OpenSSL in, and loading is a no-op.

#include "base/error.hpp"

namespace vorn::base {

// Loads libssl.so.3 and libcrypto.so.3 once, for every thread. Callers that can report a failure call
// this first; a call that reaches OpenSSL without it ends the process with the cause if loading fails.
Result<void> LoadOpenSSL();

}  // namespace vorn::base
