// Boost.JSON compiled once for builds without Debian's Linux library.
#include <boost/json/src.hpp>
