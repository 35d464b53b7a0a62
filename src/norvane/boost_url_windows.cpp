// Boost.URL, compiled here: the cross build has its headers but no library.
#include <boost/url/src.hpp>
