// The one translation unit that compiles Asio, Asio's TLS layer and Beast
// (BOOST_*_SEPARATE_COMPILATION is set for every user of the library).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
