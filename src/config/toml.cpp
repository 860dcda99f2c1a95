// The one copy of toml++'s parser; every other file sees only its declarations.
#define TOML_IMPLEMENTATION
// toml++ 3.3 asserts that a key starts well before its parser reports the error itself ("[=x]" in a
// config file aborted builds with assertions); its own checks are enough.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
