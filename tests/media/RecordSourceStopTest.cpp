// The record video source of a real recording once its writer has stopped:
// a recording whose StopSession fails goes on receiving frames from the
// recorder, and its source must neither queue nor keep them.
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <media/QmmfMediaSource.h>
#include <media/stagefright/MediaErrors.h>

#include <vector>

#include "RecordingFixture.h"

namespace vrtest {
namespace {

using android::String8;

class RecordSourceStopTest : public RecordingFixture {};

TEST_F(RecordSourceStopTest, AfterAFailedStopSessionLaterFramesAreRefusedAndKeptNowhere) {
    ASSERT_EQ(camera->startRecording(String8(mp4().c_str()), 640, 320, 0, 0, false), android::OK);
    android::sp<qmmf::recorder::QmmfVideoSource> source = peer->recordVideoSource();
    ASSERT_NE(source, nullptr);

    android::log::LogCapture log;
    service->setStatus("StopSession", -71);
    EXPECT_EQ(camera->stopRecording(), -71);  // the writer, and with it the source, stopped first

    // The session still runs: the recorder goes on delivering.
    const std::vector<uint8_t> frame(64 * 1024, 0x41);
    for (int i = 0; i < 30; ++i) {
        service->deliverTrackBuffersAndWait(1, {service->lendBuffer(frame, 2000000 + 33333u * i)},
                                            {qmmf::recorder::MetaData{}});
    }
    EXPECT_EQ(service->outstandingBuffers(), 0u) << "every buffer still goes back";
    android::MediaBuffer* b = nullptr;
    EXPECT_EQ(source->read(&b), android::ERROR_END_OF_STREAM) << "nothing was queued after the stop";
    EXPECT_EQ(b, nullptr);
    const auto pool = peer->payloadPoolStats(1);
    EXPECT_EQ(pool.idle, pool.pooled) << "no payload block is held for the refused frames";
    EXPECT_EQ(log.countContaining("the writer has stopped, frames delivered from now on are dropped"), 1u);
    service->setStatus("StopSession", android::OK);
}

}  // namespace
}  // namespace vrtest
