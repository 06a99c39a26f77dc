// placeholder
#include <gtest/gtest.h>
TEST(CamserveAccessTest, Placeholder) {}
