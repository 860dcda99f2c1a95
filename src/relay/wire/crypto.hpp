#pragma once

// The primitives both versions of the relay's seal are built from, exposed so they can be checked
// against published vectors. Pure; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace vorn::relay {

inline constexpr std::size_t KeySize = 32;
inline constexpr std::size_t NonceSize = 12;
inline constexpr std::size_t TagSize = 16;

using Key = std::array<std::uint8_t, KeySize>;

// The newest OpenSSL error on this thread, behind what, and the queue emptied.
base::Error SSLError(std::string_view what);

// X25519 of RFC 7748 (the scalar is clamped inside); fails for an all-zero result.
base::Result<Key> X25519(base::ByteView scalar, base::ByteView u);
// HKDF of RFC 5869 over SHA-256; an empty salt means 32 zero bytes.
base::Result<base::Bytes> HKDFSHA256(base::ByteView ikm, base::ByteView salt, base::ByteView info,
                                     std::size_t length);

}  // namespace vorn::relay
