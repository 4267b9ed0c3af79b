// Asio's TLS functions, compiled once (see asio.cpp).
#include <boost/asio/ssl/impl/src.hpp>
