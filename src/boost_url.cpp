// Boost.URL's compiled part, for builds against libc++ where Debian's library cannot be linked.
#include <boost/url/src.hpp>
