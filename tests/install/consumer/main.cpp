// Builds against the installed package with every public header.
#include <VRCamera.h>
#include <camm/CammIMUSource.h>
#include <dump/Dump360BitStream.h>
#include <media/MediaBufferQueue.h>
#include <media/QmmfMediaSource.h>

#include <cstdio>

// Exits 0 only when a newly constructed camera is idle and its capture width is 6032; the printed
// line shows which of the two failed.
int main() {
    tovrel::camera::VRCamera camera;
    const tovrel::camera::CaptureParams p = camera.getCaptureParams();
    std::printf("idle=%d capture=%dx%d\n", camera.isCameraIdle() ? 1 : 0, p.width, p.height);
    return camera.isCameraIdle() && p.width == 6032 ? 0 : 1;
}
