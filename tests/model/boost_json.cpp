// Boost.JSON compiled into the test program, to read the golden vectors.
#include <boost/json/src.hpp>
