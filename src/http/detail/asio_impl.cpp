// The one translation unit that compiles Asio's and Beast's out-of-line code (separate compilation:
// every other file of the target sees only declarations, which keeps the build fast).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
