#pragma once
// A started camera beside the scripted recorder service, a temporary folder
// for the files, and the camera parameters the PPD mode reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CameraFixture.h"
#include "TempDir.h"

namespace vrtest {

class RecordingFixture : public CameraFixture {
protected:
    void SetUp() override {
        CameraFixture::SetUp();
        android::CameraMetadata params;
        const int32_t active[4] = {0, 0, 4000, 3000};
        params.update(ANDROID_SENSOR_INFO_ACTIVE_ARRAY_SIZE, active, 4);
        service->setCameraParams(params);
        service->setNextSessionId(9);
        startCamera();
    }
    std::string mp4(const std::string& name = "out.mp4") const { return dir.file(name); }

    TempDir dir;
};

}  // namespace vrtest
