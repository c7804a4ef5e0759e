// Compiles Boost.Asio once for the whole program (separate compilation keeps every other
// translation unit from instantiating the library's internals again).
#include <boost/asio/impl/src.hpp>
