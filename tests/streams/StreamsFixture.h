#pragma once
// The camera fixture with the stream suites' session id, and helpers for
// lent buffers and extra entries.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <qmmf/VideoTrackExtraParam.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CameraFixture.h"

namespace vrtest {

constexpr uint32_t kMultiCamId = 7;
constexpr uint32_t kSessionId = 42;
constexpr android::status_t kRecorderFailure = -1234;  // a status no step makes up itself

class StreamsFixture : public CameraFixture {
protected:
    void SetUp() override {
        CameraFixture::SetUp();
        service->setNextSessionId(kSessionId);
    }
    // `start` answers -38 while each of the three session kinds runs.
    void expectRefusedWhileBusy(const std::function<android::status_t()>& start) {
        using Peer = tovrel::camera::VRCameraTestPeer;
        struct Busy {
            const char* name;
            void (Peer::*set)(bool);
        };
        for (const Busy& b : {Busy{"recording", &Peer::setRecording}, Busy{"previewing", &Peer::setPreviewing},
                              Busy{"live streaming", &Peer::setLiveStreaming}}) {
            SCOPED_TRACE(b.name);
            ((*peer).*(b.set))(true);
            EXPECT_EQ(start(), android::INVALID_OPERATION);
            ((*peer).*(b.set))(false);
        }
    }
};

// A metadata record told apart by its frame number.
inline qmmf::recorder::MetaData metaNumbered(uint32_t frame) {
    qmmf::recorder::MetaData m{};
    m.frame_number = frame;
    m.camera_id = 100 + frame;
    return m;
}

// `n` bytes counting up from `seed`.
inline std::vector<uint8_t> payloadBytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
    return out;
}

// Entry `index` of `tag`; fails the test when it is absent.
template <typename T>
T entryOf(const qmmf::recorder::VideoTrackExtraParam& extra, uint32_t tag, uint32_t index) {
    T entry{};
    EXPECT_EQ(extra.Fetch(tag, entry, index), android::OK) << "no entry " << index << " of tag " << tag;
    return entry;
}

}  // namespace vrtest
