// Beast's own functions (HTTP parser, WebSocket framing, deflate), compiled
// once: every other unit is built with BOOST_BEAST_SEPARATE_COMPILATION.
#include <boost/beast/src.hpp>
