#include "vorn/handlers.hpp"

namespace vorn::cli {

const char* const version = VORN_VERSION;

}  // namespace vorn::cli
