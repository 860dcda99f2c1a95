// The one copy of toml++'s parser; every other file sees only its declarations.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
