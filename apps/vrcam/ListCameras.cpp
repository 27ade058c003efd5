// vrcam --list-cameras: the combined camera and what it takes.
#include "Commands.h"
#include "Console.h"
#include "ExitCode.h"
#include "Session.h"

#include <cstdio>

namespace vrcam {

// Opens a real session, because the still picture defaults are read from the camera; the video
// limits come from the constants that also bound the options.
int listCameras() {
    Session s;
    if (!s.open()) return kExitFailed;
    const tovrel::camera::CaptureParams p = s.camera().getCaptureParams();
    std::printf("available cameras\n");
    std::printf("  0: 360 camera combining %u fisheye lenses (simulated device)\n",
                vrsim::SimRecorderService::kPhysicalCameraCount);
    std::printf("     video: %d fps, H.264 (preview also HEVC), even sizes %dx%d to %dx%d, bit rate %lld to %lld "
                "bit/s\n",
                kCameraFps, kMinTrackSide, kMinTrackSide, kMaxTrackSide, kMaxTrackSide, kMinBitrate, kMaxBitrate);
    std::printf("     still pictures: JPEG %dx%d (quality %d) by default, even sizes up to %dx%d\n", p.width,
                p.height, p.quality, kMaxPictureSide, kMaxPictureSide);
    std::fflush(stdout);
    // The list is already printed here, so a camera that fails to stop shows up in the exit code.
    return s.close() ? kExitDone : kExitFailed;
}

}  // namespace vrcam
