// Asio (with its TLS part) and Beast compiled once for the whole program: every
// other file sees them with BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION (cmake/deps.cmake) and skips their bodies.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
