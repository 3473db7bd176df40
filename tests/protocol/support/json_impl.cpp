// The one translation unit of this test program that compiles Boost.JSON.
#include <boost/json/src.hpp>
