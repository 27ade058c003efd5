// The assertion convention: log at error priority, then stop the process.
#include <gtest/gtest.h>

#include "VRCameraAssert.h"

namespace {

TEST(AssertDeathTest, LogsTheExpressionPathAndLineThenStops) {
    const int answer = 41;
    EXPECT_DEATH(VRCAMERA_ASSERT(answer == 42), "^E: assert\\(answer == 42\\) at src/VRCamera:[0-9]+\n");
    EXPECT_DEATH(VRCAMERA_ASSERT_TEXT(false, "0"), "assert\\(0\\) at src/VRCamera:[0-9]+");
}

TEST(AssertDeathTest, AHoldingInvariantDoesNothing) {
    VRCAMERA_ASSERT(1 + 1 == 2);
    SUCCEED();
}

}  // namespace
