// Asio's and its TLS layer's compiled parts, built once here instead of inline
// in every file that uses them (see the definitions in the top CMake list).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
