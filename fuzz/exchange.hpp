#pragma once

#include "base/bytes.hpp"

namespace vorn::fuzz {

// Sends data on a connected (or connecting) non-blocking socket and reads until the peer closes, the
// sending half closed once everything is sent; bounded in time.
void Exchange(int fd, base::ByteView data);

}  // namespace vorn::fuzz
