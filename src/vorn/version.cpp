// The build's constants, in a file of their own so that a test build can link other values.

#include "vorn/handlers.hpp"

#ifndef VORN_UPDATE_PUBKEY
#define VORN_UPDATE_PUBKEY ""
#endif
#ifndef VORN_PACKAGED
#define VORN_PACKAGED 0
#endif

namespace vorn::cli {

const char* const version = VORN_VERSION;
const char* const updatePublicKey = VORN_UPDATE_PUBKEY;
const bool packaged = VORN_PACKAGED != 0;

}  // namespace vorn::cli
