// The simulated IMU service and microphone on their own.
#include <gtest/gtest.h>

#include <binder/IServiceManager.h>
#include <imu/IIMUManager.h>
#include <media/stagefright/AudioSource.h>
#include <media/stagefright/MediaDefs.h>
#include <sim/FlashSchedule.h>
#include <sim/SimDevice.h>
#include <unistd.h>
#include <utils/Timers.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "SimTestSupport.h"

namespace {

using namespace std::chrono_literals;
using android::sp;

// Delivery runs while the test thread sleeps, so another thread appends samples; the mutex guards
// the vector on both sides.
class RecordingCallback : public android::callback {
public:
    int32_t notifyCallback(android::ImuSample sample) override {
        std::lock_guard<std::mutex> l(lock);
        samples.push_back(sample);
        return 0;
    }
    // Hands out a copy made under the lock, so the caller can walk it without holding up, or
    // racing with, samples that still arrive.
    std::vector<android::ImuSample> snapshot() {
        std::lock_guard<std::mutex> l(lock);
        return samples;
    }
    std::mutex lock;
    std::vector<android::ImuSample> samples;
};

// Asks the service manager afresh on each call, so the result shows whether the service is
// registered at that moment: non-null after install(), null after uninstall().
sp<android::IIMUManager> lookUpImu() {
    return android::IIMUManager::asInterface(
        android::defaultServiceManager()->getService(android::String16("imuservice")));
}

TEST(SimImu, SamplesFlowToTheRegisteredCallbackAtItsRate) {
    vrsim::SimDevice device;
    ASSERT_EQ(android::OK, device.install());
    sp<android::IIMUManager> imu = lookUpImu();
    ASSERT_TRUE(imu != nullptr);
    EXPECT_EQ(0, imu->enableImu());
    EXPECT_TRUE(device.imu()->enabled());

    sp<RecordingCallback> cb(new RecordingCallback());
    // The two clock readings enclose the whole registered period: this one comes before
    // registration, the other after removal. The time of each sample must lie between them, on the
    // same monotonic clock.
    const int64_t before = systemTime(SYSTEM_TIME_MONOTONIC);
    ASSERT_EQ(0, imu->registerCallback(cb));
    std::this_thread::sleep_for(500ms);
    // Registering null removes the callback. It has to come before the closing clock reading and
    // the snapshot, so that both describe a finished run.
    ASSERT_EQ(0, imu->registerCallback(nullptr));
    const int64_t after = systemTime(SYSTEM_TIME_MONOTONIC);
    const auto samples = cb->snapshot();
    // 400 Hz for half a second, give or take a loaded machine.
    EXPECT_GT(samples.size(), 100u);
    // Nominal is 400 * 0.5 = 200 samples. The bounds of 100 and 230 forgive a slow machine far
    // more than a service that runs too fast.
    EXPECT_LT(samples.size(), 230u);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        // Element 3 is the sample time in nanoseconds, held as a double. Whole numbers stay exact
        // up to 2^53, about 104 days of nanoseconds, so the comparisons and the later cast back to
        // int64_t lose nothing in that range.
        EXPECT_GE(s(3), static_cast<double>(before));
        EXPECT_LE(s(3), static_cast<double>(after));
        if (i > 0) {
            EXPECT_GT(s(3), samples[i - 1](3));
        }
        // Elements 0 to 2 form a rotation vector whose length is the angle. It may not exceed half
        // a turn; the 1e-9 allows for rounding in the square root.
        const double angle = std::sqrt(s(0) * s(0) + s(1) * s(1) + s(2) * s(2));
        EXPECT_LE(angle, M_PI + 1e-9);
        // Mostly a turn about the vertical axis.
        if (angle > 0.2) {
            // Only vectors longer than 0.2 are held to this; near zero the components are too
            // small for their order to matter.
            EXPECT_GT(std::fabs(s(2)), std::fabs(s(0)));
        }
    }
    // The device turns: the yaw moves by 2*pi/20 per second.
    const auto expected = vrsim::SimImuService::sampleAt(static_cast<int64_t>(samples.back()(3)));
    // sampleAt() computes the sample from the time alone, so feeding it the time of the last
    // sample must give back the same third element.
    EXPECT_DOUBLE_EQ(expected(2), samples.back()(2));

    // Unregistered: nothing more arrives.
    const size_t n = cb->snapshot().size();
    // At 400 Hz, 50 ms would bring about 20 more samples, enough to expose a callback that is
    // still registered.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(n, cb->snapshot().size());
    EXPECT_EQ(0, imu->disableImu());
    EXPECT_FALSE(device.imu()->enabled());

    device.uninstall();
    EXPECT_TRUE(lookUpImu() == nullptr);
}

TEST(SimImu, CallbackIsDroppedWhenTheServiceGoes) {
    // Declared outside the inner block so that it outlives the device, and its reference count can
    // be read once the device is gone.
    sp<RecordingCallback> cb(new RecordingCallback());
    {
        vrsim::SimDevice device;
        ASSERT_EQ(android::OK, device.install());
        // The callback is never unregistered here, so the end of the block alone has to drop the
        // service's reference and end delivery.
        lookUpImu()->registerCallback(cb);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(1, cb->getStrongCount());  // only ours is left
    const size_t n = cb->snapshot().size();
    EXPECT_GT(n, 0u);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(n, cb->snapshot().size());
}

TEST(SimMicrophone, CapturesAToneInRealTime) {
    vrsim::SimDevice device;
    ASSERT_EQ(android::OK, device.install());
    sp<android::AudioSource> source = android::AVFactory::get()->createAudioSource(
        android::AUDIO_SOURCE_CAMCORDER, android::String16(""), 48000, 2, 48000, getuid(), getpid());
    ASSERT_EQ(android::OK, source->initCheck());
    sp<android::MetaData> format = source->getFormat();
    ASSERT_TRUE(format != nullptr);
    int32_t maxInput = 0, rate = 0, channels = 0;
    EXPECT_TRUE(format->findInt32(android::kKeyMaxInputSize, &maxInput));
    // One frame is two channels of 16-bit samples, 4 bytes, so the largest buffer is
    // kFramesPerRead * 4 bytes.
    EXPECT_EQ(static_cast<int32_t>(vrsim::SimMicrophone::kFramesPerRead * 2 * sizeof(int16_t)), maxInput);
    EXPECT_TRUE(format->findInt32(android::kKeySampleRate, &rate));
    EXPECT_TRUE(format->findInt32(android::kKeyChannelCount, &channels));
    EXPECT_EQ(48000, rate);
    EXPECT_EQ(2, channels);

    ASSERT_EQ(android::OK, source->start());
    const auto start = std::chrono::steady_clock::now();
    size_t frames = 0;
    int64_t lastTime = -1;
    int peak = 0;
    while (frames < 24000) {  // half a second
        android::MediaBuffer* buffer = nullptr;
        const android::status_t err = source->read(&buffer);
        // NOT_ENOUGH_DATA only means try again; any other status but OK ends the test.
        if (err == android::NOT_ENOUGH_DATA) continue;
        ASSERT_EQ(android::OK, err);
        int64_t t = 0;
        ASSERT_TRUE(buffer->meta_data()->findInt64(android::kKeyTime, &t));
        // lastTime starts at -1, so a first buffer stamped 0 still passes; from then on the times
        // must strictly rise.
        EXPECT_GT(t, lastTime);
        lastTime = t;
        // A range may start at any byte: read the samples without assuming alignment.
        const auto* pcm = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
        const size_t samples = buffer->range_length() / sizeof(int16_t);
        for (size_t i = 0; i < samples; ++i) {
            int16_t s;
            std::memcpy(&s, pcm + i * sizeof(s), sizeof(s));
            // Widened to int first, so that the magnitude of -32768 can be held.
            peak = std::max(peak, std::abs(static_cast<int>(s)));
        }
        // Samples are interleaved left and right, so two of them make one frame.
        frames += samples / 2;
        buffer->release();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Half a second of audio must take about that long to arrive. The 100 ms of slack covers what
    // is already captured when the clock starts.
    EXPECT_GT(elapsed, 400ms);
    EXPECT_NEAR(peak, 8192, 10);  // a quarter of full scale
    source->stop();

    // Inputs the device does not have are refused.
    sp<android::AudioSource> bad = android::AVFactory::get()->createAudioSource(
        static_cast<android::audio_source_t>(42), android::String16(""), 48000, 2, 48000, getuid(), getpid());
    // The factory still hands out an object for an unknown input; the refusal shows in
    // initCheck().
    EXPECT_NE(android::OK, bad->initCheck());
}

// With the camera running, the microphone clicks at the flash instants of
// the sensor: the first loud sample of each click is the one captured at
// the instant.
TEST(SimMicrophone, ClicksAtTheFlashesOfTheSensor) {
    simtest::SimCamera cam;
    sp<android::AudioSource> source = android::AVFactory::get()->createAudioSource(
        android::AUDIO_SOURCE_CAMCORDER, android::String16(""), 48000, 2, 48000, getuid(), getpid());
    ASSERT_EQ(android::OK, source->initCheck());
    ASSERT_EQ(android::OK, source->start());
    std::vector<int64_t> onsetsUs;
    int64_t firstUs = -1, endUs = 0;
    long quiet = 0;  // samples since the last loud one (a click cut by the start does not count)
    while (onsetsUs.size() < 5) {
        android::MediaBuffer* buffer = nullptr;
        const android::status_t err = source->read(&buffer);
        if (err == android::NOT_ENOUGH_DATA) continue;
        ASSERT_EQ(android::OK, err);
        int64_t t = 0;
        ASSERT_TRUE(buffer->meta_data()->findInt64(android::kKeyTime, &t));
        if (firstUs < 0) firstUs = t;
        // The range may start at any byte: samples are copied out, not cast.
        const uint8_t* pcm = static_cast<const uint8_t*>(buffer->data()) + buffer->range_offset();
        const size_t frames = buffer->range_length() / (2 * sizeof(int16_t));
        for (size_t i = 0; i < frames; ++i, ++quiet) {
            int16_t left = 0;
            std::memcpy(&left, pcm + 2 * i * sizeof(int16_t), sizeof(left));
            // Half of full scale separates clicks from the tone, which peaks near 8192 and so
            // never gets this far by itself.
            if (std::abs(static_cast<int>(left)) < 16384) continue;
            // A loud sample opens a new click only after more than 4800 quiet frames, 100 ms; the
            // other loud samples of a click just reset the count. Its time is the buffer time plus
            // its offset: frame 480 is 480 * 1000000 / 48000 = 10000 us in.
            if (quiet > 4800) onsetsUs.push_back(t + static_cast<int64_t>(i) * 1000000 / 48000);
            quiet = 0;
        }
        // The time just past the last frame, used below as an exclusive bound.
        endUs = t + static_cast<int64_t>(frames) * 1000000 / 48000;
        buffer->release();
        // Limits the loop to five seconds of captured audio, so missing clicks fail the test
        // instead of keeping it reading forever.
        ASSERT_LT(endUs - firstUs, 5000000) << "no clicks heard";
    }
    source->stop();
    std::vector<int64_t> expected;
    for (int64_t ns : cam.device().recorder()->flashSchedule()->instants()) {
        // Keeps the flashes inside the captured span. Flash instants are in nanoseconds and audio
        // times in microseconds, hence the division.
        if (ns / 1000 >= firstUs && ns / 1000 < endUs) expected.push_back(ns);
    }
    ASSERT_GE(expected.size(), onsetsUs.size());
    for (size_t i = 0; i < onsetsUs.size(); ++i) {
        // Holds the signed distance to the closest flash, so a failure message also tells whether
        // the click came early or late. The start value is larger than any real distance.
        double nearest = 1e18;
        for (int64_t ns : expected) {
            const double d = static_cast<double>(ns) / 1000.0 - static_cast<double>(onsetsUs[i]);
            if (std::fabs(d) < std::fabs(nearest)) nearest = d;
        }
        // One sample is 20.8 us; the buffer time is truncated to the microsecond.
        EXPECT_LE(std::fabs(nearest), 22.0) << "click " << i << " is " << nearest << " us from its flash";
    }
    // And no flash between the first and the last click went unheard.
    const auto heard = std::count_if(expected.begin(), expected.end(), [&](int64_t ns) {
        // The 25 us margin exceeds the 22 us a click may be off, so the flashes of the first and
        // last clicks are counted too. A total equal to the number of clicks rules out a silent
        // flash in between.
        return ns / 1000 >= onsetsUs.front() - 25 && ns / 1000 <= onsetsUs.back() + 25;
    });
    EXPECT_EQ(static_cast<long>(onsetsUs.size()), heard);
}

}  // namespace
