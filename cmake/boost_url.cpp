// Boost.URL compiled once for builds without Debian's Linux library.
#include <boost/url/src.hpp>
