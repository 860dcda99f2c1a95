#include "base/openssl.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#if VORN_OPENSSL_ON_DEMAND

namespace {

constexpr const char* symbolNames[] = {
#define VORN_OPENSSL_FN(name) #name,
#include "base/openssl_symbols.inc"
#undef VORN_OPENSSL_FN
};
constexpr std::size_t symbolCount = std::size(symbolNames);

}  // namespace

// Where each entry point jumps; null until OpenSSL is loaded. Read by openssl_stubs.S.
extern "C" void* vorn_openssl_table[symbolCount];
void* vorn_openssl_table[symbolCount] = {};

namespace vorn::base {

Result<void> LoadOpenSSL() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    // libssl brings libcrypto with it, and its handle finds the symbols of both.
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = Error(fmt::format("load OpenSSL: {}", why != nullptr ? why : "libssl.so.3 not found"));
      return;
    }
    void* found[symbolCount];
    for (std::size_t i = 0; i < symbolCount; ++i) {
      found[i] = ::dlsym(lib, symbolNames[i]);
      if (found[i] == nullptr) {
        failure = Error(fmt::format("load OpenSSL: no {} in libssl.so.3", symbolNames[i]));
        return;
      }
    }
    // An entry point that sees its slot filled jumps without taking the lock: publish each slot once
    // the library is fully loaded.
    for (std::size_t i = 0; i < symbolCount; ++i) __atomic_store_n(&vorn_openssl_table[i], found[i], __ATOMIC_RELEASE);
  });
  if (failure) return Fail(*failure);
  return {};
}

}  // namespace vorn::base

// Called by an entry point whose slot is still empty. There is no way to return an error through the
// OpenSSL function that was called, so a failure ends the process, saying why.
extern "C" void vorn_openssl_resolve() {
  if (auto r = vorn::base::LoadOpenSSL(); !r) {
    std::fprintf(stderr, "vorn: %s\n", r.error().Message().c_str());
    std::abort();
  }
}

#else  // OpenSSL is linked in

vorn::base::Result<void> vorn::base::LoadOpenSSL() { return {}; }

#endif
