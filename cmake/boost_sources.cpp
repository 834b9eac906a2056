// Boost.JSON and Boost.URL compiled into the build, for toolchains whose C++
// library differs from the one Debian's Boost libraries were built with.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
