// The compiled parts of the Boost libraries we use, built once for the whole
// program (BOOST_ASIO_SEPARATE_COMPILATION / BOOST_BEAST_SEPARATE_COMPILATION
// keep every other translation unit from instantiating them again).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <boost/json/src.hpp>
// Boost.URL is a library of its own from Boost 1.83 on (linked by CMake).
#ifndef FLITZ_BOOST_URL_COMPILED
#include <boost/url/src.hpp>
#endif
