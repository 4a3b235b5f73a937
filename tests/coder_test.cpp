#include <gtest/gtest.h>
#include "coder/range_coder.h"
TEST(Coder, Placeholder) { SUCCEED(); }
