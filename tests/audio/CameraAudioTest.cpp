// The camera object's audio operations: the encoder source of a recording,
// dropping it, and the recorder audio track record.
#include <gtest/gtest.h>

#include <VRCamera.h>
#include <log/log_capture.h>
#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaCodecSource.h>
#include <media/stagefright/MediaDefs.h>
#include <media/stagefright/MediaErrors.h>
#include <media/stagefright/foundation/AMessage.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "AacCheck.h"
#include "CameraTestPeer.h"
#include "SyntheticMicrophone.h"

namespace {

using android::sp;
using tovrel::camera::VRCamera;
using tovrel::camera::VRCameraTestPeer;
using vrtest::MicrophoneInstall;
using vrtest::SyntheticMicrophone;

// Gives each test its own camera. The capture backend, however, belongs to the process-wide
// factory, so TearDown() clears it even when an assertion has ended the test early.
class CameraAudioTest : public ::testing::Test {
protected:
    void TearDown() override { android::AVFactory::get()->setAudioCaptureBackend(nullptr); }
    VRCamera camera;
    // Must follow the camera, since members are built in declaration order and the peer is
    // constructed from it.
    VRCameraTestPeer peer{camera};
};

TEST_F(CameraAudioTest, CreateAudioSourceAsksForCamcorderCaptureAndSetsTheFormatInOrder) {
    SyntheticMicrophone::Options o;
    o.framesPerRead = 960;  // so that max-input-size shows it comes from the capture source
    MicrophoneInstall install(o);
    sp<android::MediaSource> source = camera.createAudioSource();
    ASSERT_TRUE(source);

    const android::AudioCaptureRequest req = install.mic->lastRequest();
    EXPECT_EQ(install.mic->opens(), 1);
    EXPECT_EQ(req.inputSource, 5);
    EXPECT_TRUE(req.opPackageName.isEmpty());
    EXPECT_EQ(req.sampleRate, 48000u);
    EXPECT_EQ(req.channelCount, 2u);
    EXPECT_EQ(req.outSampleRate, 48000u);
    EXPECT_EQ(req.uid, getuid());
    EXPECT_EQ(req.pid, getpid());

    // The camera hands out the general MediaSource type; the cast reaches the encoder's own calls.
    // The raw pointer holds no reference and is valid only while `source` does.
    auto* encoder = dynamic_cast<android::MediaCodecSource*>(source.get());
    ASSERT_NE(encoder, nullptr);
    const sp<android::AMessage> format = encoder->getEncoderFormat();
    const char* const keys[] = {"mime", "aac-profile", "max-input-size", "channel-count",
                                "sample-rate", "bitrate", "priority"};
    // Asserted before the loop because the entries are fetched by index. The order counts as well
    // as the content, so each name is compared at its position.
    ASSERT_EQ(format->countEntries(), 7u);
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(format->getEntryNameAt(i), keys[i]) << "entry " << i;
    std::string mime;
    ASSERT_TRUE(format->findString("mime", &mime));
    EXPECT_EQ(mime, android::MEDIA_MIMETYPE_AUDIO_AAC);
    struct IntEntry {
        const char* key;
        int32_t value;
    };
    // The input size is 960 * 2 * 2 = 3840, not the 4096 of a 1024-frame read, so a fixed size
    // would be caught.
    const IntEntry ints[] = {{"aac-profile", 2}, {"max-input-size", 960 * 2 * 2}, {"channel-count", 2},
                             {"sample-rate", 48000}, {"bitrate", 156000}, {"priority", 0}};
    for (const IntEntry& e : ints) {
        int32_t v = -1;
        EXPECT_TRUE(format->findInt32(e.key, &v)) << e.key;
        EXPECT_EQ(v, e.value) << e.key;
    }

    // Not started: the microphone captures nothing until the writer starts it.
    EXPECT_EQ(install.mic->starts(), 0);
    sp<android::MetaData> params = new android::MetaData();
    params->setInt64(android::kKeyTime, 5);
    ASSERT_EQ(source->start(params.get()), android::OK);
    // Uses the same value as kKeyTime in the start parameters, so the start time and the origin
    // agree.
    encoder->setTimeOrigin(5);
    // The config buffer is not counted in the limit of 3, so this reads it and three frames, then
    // returns with the encoder still running.
    const vrtest::EncodedAudio e = vrtest::readEncoded(source, 3);
    EXPECT_EQ(e.configBuffers, 1);
    EXPECT_EQ(e.frames.size(), 3u);
    // Its work runs on the camera's looper (the name as the kernel keeps it).
    EXPECT_EQ(install.mic->lastReaderThread(), std::string("vrcamera_looper_thread").substr(0, 15));
    EXPECT_EQ(source->stop(), android::OK);
    // `encoder` dangles once this drops the reference and must not be used below.
    source.clear();
    // The encoder was the only holder of the capture source; the looper lets
    // go of it once its last message is done.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The release happens on another thread, so the count is polled. The deadline turns a leaked
    // stream into a failure below instead of a hang.
    while (install.mic->liveStreams() != 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(install.mic->liveStreams(), 0);
}

TEST_F(CameraAudioTest, CreateAudioSourceGivesAnEmptyReferenceWhenCaptureIsUnusable) {
    struct Case {
        const char* name;
        bool backend;
        android::status_t openStatus;
        bool statesBound;
    };
    // Each row breaks one step on the way to the encoder: no backend, a refused open, then a
    // stream that opens but states no bound. In the first row the other two values are unused.
    const Case cases[] = {
        {"no capture backend", false, android::OK, true},
        {"initCheck fails", true, android::PERMISSION_DENIED, true},
        {"format without max input size", true, android::OK, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticMicrophone::Options o;
        o.openStatus = c.openStatus;
        o.statesBound = c.statesBound;
        // Clears the backend at the start of each pass, so the row without one really runs without
        // one.
        android::AVFactory::get()->setAudioCaptureBackend(nullptr);
        sp<SyntheticMicrophone> mic = c.backend ? SyntheticMicrophone::install(o) : nullptr;
        android::log::LogCapture log;
        EXPECT_FALSE(camera.createAudioSource());
        EXPECT_EQ(log.countContaining("MediaCodecSource"), 0u);  // no encoder was asked for
        if (mic) {
            // The stream was opened once, or at least tried, but never started, and giving up must
            // close it again.
            EXPECT_EQ(mic->opens(), 1);
            EXPECT_EQ(mic->starts(), 0);
            EXPECT_EQ(mic->liveStreams(), 0);  // nothing kept
            mic->uninstall();
        }
    }
}

// Starts with the member still empty: the call must do nothing and log nothing, as teardown code
// may run before any recording.
TEST_F(CameraAudioTest, DestoryAudioSourceReleasesTheEncoderAndIgnoresAnEmptyMember) {
    android::log::LogCapture log;
    camera.destoryAudioSource();
    EXPECT_FALSE(peer.hasAudioSource());
    EXPECT_TRUE(log.lines().empty());

    MicrophoneInstall install;
    // createAudioSource() only returns the source, so the test stores it in the camera through the
    // peer.
    peer.setAudioSource(camera.createAudioSource());
    ASSERT_TRUE(peer.hasAudioSource());
    EXPECT_EQ(install.mic->liveStreams(), 1);
    camera.destoryAudioSource();
    EXPECT_FALSE(peer.hasAudioSource());
    // Checked at once, without the polling used for the started encoder above: this one never ran,
    // and its stream must be gone when the call returns.
    EXPECT_EQ(install.mic->liveStreams(), 0);
    camera.destoryAudioSource();
    EXPECT_FALSE(peer.hasAudioSource());
}

TEST_F(CameraAudioTest, GetAudioTrackCreateParam) {
    struct Case {
        uint32_t format;
        uint32_t sampleRate;
        uint32_t codecWord0;
    };
    // Only format 1 sets a codec word, and only formats 2 and 3 lower the rate to 8000. The value
    // 99 stands for an unknown format, which must get the same defaults as 0 and 4.
    const Case cases[] = {
        {0, 48000, 0}, {1, 48000, 2}, {2, 8000, 0}, {3, 8000, 0}, {4, 48000, 0}, {99, 48000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        const auto format = static_cast<qmmf::AudioFormat>(c.format);
        const qmmf::recorder::AudioTrackCreateParam p = camera.getAudioTrackCreateParam(format);
        EXPECT_EQ(p.in_devices_num, 1u);
        EXPECT_EQ(p.in_devices[0], 3u);
        EXPECT_EQ(p.in_devices[1], 0u);
        EXPECT_EQ(p.in_devices[2], 0u);
        EXPECT_EQ(p.in_devices[3], 0u);
        EXPECT_EQ(p.sample_rate, c.sampleRate);
        // Stays at two channels even for the 8000 Hz formats.
        EXPECT_EQ(p.channels, 2u);
        EXPECT_EQ(p.bit_depth, 16u);
        EXPECT_EQ(p.format, format);
        EXPECT_EQ(p.codec_params.words[0], c.codecWord0);
        EXPECT_EQ(p.codec_params.words[1], 0u);
        EXPECT_EQ(p.bitrate, 0u);
        EXPECT_EQ(p.out_device, 0u);
        EXPECT_EQ(p.flags, 0u);

        // Every byte besides these is zero.
        qmmf::recorder::AudioTrackCreateParam expected;
        // memset also clears the padding between fields, which a member-by-member initialization
        // need not do and which memcmp below compares too.
        std::memset(&expected, 0, sizeof(expected));
        expected.in_devices_num = 1;
        expected.in_devices[0] = 3;
        expected.sample_rate = c.sampleRate;
        expected.channels = 2;
        expected.bit_depth = 16;
        expected.format = format;
        expected.codec_params.words[0] = c.codecWord0;
        // Catches stray values in fields that the checks above do not name, such as the remaining
        // codec words.
        EXPECT_EQ(std::memcmp(&p, &expected, sizeof(p)), 0);
    }
}

}  // namespace
