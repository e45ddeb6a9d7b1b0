#include "slot_patch.h"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) { SUCCEED(); }
