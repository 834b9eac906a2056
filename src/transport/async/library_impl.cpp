// Compiles Asio, Asio SSL and Beast once for the whole transport instead of in
// every translation unit that includes them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
