#include "base/openssl.hpp"

#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace {

enum Symbol : std::size_t {
#define VORN_OPENSSL_FN(ret, name, params, args) sym_##name,
#include "base/openssl_symbols.inc"
#undef VORN_OPENSSL_FN
};

constexpr const char* symbolNames[] = {
#define VORN_OPENSSL_FN(ret, name, params, args) #name,
#include "base/openssl_symbols.inc"
#undef VORN_OPENSSL_FN
};
constexpr std::size_t symbolCount = std::size(symbolNames);

// Where each of our functions forwards to; null until OpenSSL is loaded. A slot is published only once
// the whole library is, so a caller that finds it filled needs no lock.
std::atomic<void*> table[symbolCount];

// The library function behind s, loading OpenSSL first if nobody has. There is no way to return an error
// through the OpenSSL function that was called, so a failure to load ends the process, saying why.
template <class Fn>
Fn resolved(Symbol s) {
  void* p = table[s].load(std::memory_order_acquire);
  if (p == nullptr) {
    if (auto r = vorn::base::LoadOpenSSL(); !r) {
      std::fprintf(stderr, "vorn: %s\n", r.error().Message().c_str());
      std::abort();
    }
    p = table[s].load(std::memory_order_acquire);
  }
  return reinterpret_cast<Fn>(p);
}

}  // namespace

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
    for (std::size_t i = 0; i < symbolCount; ++i) table[i].store(found[i], std::memory_order_release);
  });
  if (failure) return Fail(*failure);
  return {};
}

}  // namespace vorn::base

// OpenSSL's functions, each forwarding to the library's own.
extern "C" {
#define VORN_OPENSSL_FN(ret, name, params, args) \
  ret name params { return resolved<decltype(&name)>(sym_##name) args; }
#include "base/openssl_symbols.inc"
#undef VORN_OPENSSL_FN
}
