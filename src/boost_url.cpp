// Boost.URL's compiled part, built here rather than linked from Debian's library (which a libc++ build
// cannot link, and which, compiled with the include below, sets up the standard streams at every start).
// url_base.ipp includes <iostream> and uses none of it; with libstdc++ that include alone constructs the
// standard streams and the whole classic locale before main, in every command and in the daemon, which
// keeps those pages. <iostream> is made empty here; what the part uses of streams is in <istream> and
// <ostream>.
#include <istream>
#include <ostream>
#if defined(__GLIBCXX__)
#define _GLIBCXX_IOSTREAM 1
#endif
#include <boost/url/src.hpp>
