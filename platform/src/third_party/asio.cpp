// Asio's own functions, compiled once for the whole program: every other unit
// is built with BOOST_ASIO_SEPARATE_COMPILATION and only declares them.
#include <boost/asio/impl/src.hpp>
