#include <gtest/gtest.h>

#include <VRCamera.h>

TEST(Smoke, Constructs) {
    tovrel::camera::VRCamera camera;
    EXPECT_TRUE(camera.isCameraIdle());
}
