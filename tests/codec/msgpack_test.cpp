#include <gtest/gtest.h>

#include "codec/msgpack_reader.hpp"

TEST(MsgpackReader, Placeholder) { SUCCEED(); }
