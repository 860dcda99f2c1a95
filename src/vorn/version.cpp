// The build's constants, in a file of their own so that a test build can link other values.

#include "vorn/handlers.hpp"

#ifndef VORN_UPDATE_PUBKEY
#define VORN_UPDATE_PUBKEY ""
#endif

namespace vorn::cli {

const char* const version = VORN_VERSION;
const char* const updatePublicKey = VORN_UPDATE_PUBKEY;

}  // namespace vorn::cli
