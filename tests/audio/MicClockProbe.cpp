// Measures a microphone's clock against the monotonic clock: reads the
// simulated device's capture stream for a while and compares, for every
// block, the capture time the stream reports, the time its sample count
// implies and the monotonic time at which it arrived.
//   mic_clock_probe [seconds]   (default 60)
#include <media/stagefright/AudioSource.h>
#include <sim/SimMicrophone.h>
#include <utils/Timers.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = static_cast<double>(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    // The denominator is zero when the x values don't differ, as with a single block, and the
    // slope is then given as 0. For points (0, 0) and (10, 1): d = 2 x 100 - 100 = 100, slope = (2
    // x 10 - 10) / 100 = 0.1.
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number gives 0, which ends the run after its first block.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    constexpr uint32_t kRate = 48000;
    android::sp<vrsim::SimMicrophone> mic = vrsim::SimMicrophone::create();
    android::AudioCaptureRequest request;
    request.inputSource = android::AUDIO_SOURCE_CAMCORDER;
    request.sampleRate = kRate;
    request.channelCount = 2;
    request.outSampleRate = kRate;
    android::sp<android::AudioCaptureStream> stream;
    if (mic->openStream(request, &stream) != android::OK || stream->start() != android::OK) {
        std::fprintf(stderr, "mic_clock_probe: the microphone does not open\n");
        return 1;
    }
    std::vector<int16_t> pcm;
    std::vector<double> elapsed, reportedLag, countLag;
    int64_t frames = 0, firstReportedUs = -1, firstArrivalUs = 0;
    double worstLateUs = 0;
    for (;;) {
        int64_t reportedUs = 0;
        const android::status_t err = stream->read(&pcm, &reportedUs, 500000);
        // Taken straight after the read, so that the work below does not count as lateness.
        const int64_t arrivalUs = systemTime(SYSTEM_TIME_MONOTONIC) / 1000;
        if (err == android::NOT_ENOUGH_DATA) continue;
        if (err != android::OK) {
            std::fprintf(stderr, "mic_clock_probe: read failed (%d)\n", err);
            return 1;
        }
        const int64_t blockFrames = static_cast<int64_t>(pcm.size() / request.channelCount);
        // The first block sets the zero point of both clocks; -1 marks that none has come yet.
        if (firstReportedUs < 0) {
            firstReportedUs = reportedUs;
            firstArrivalUs = arrivalUs;
        }
        // When the block's last frame was heard, by the stream's own report.
        const int64_t heardUs = reportedUs + blockFrames * 1000000 / kRate;
        const double sinceStart = static_cast<double>(arrivalUs - firstArrivalUs);
        elapsed.push_back(sinceStart);
        reportedLag.push_back(static_cast<double>(arrivalUs - heardUs));
        // Here frames still excludes this block, so both terms refer to the block's start and the
        // first value is 0. It must be added only afterwards. With 48000 frames before it and a
        // reported advance of 999000 us, the value is -1000.
        countLag.push_back(static_cast<double>(reportedUs - firstReportedUs) -
                           static_cast<double>(frames) * 1e6 / kRate);
        if (arrivalUs - heardUs > worstLateUs) worstLateUs = static_cast<double>(arrivalUs - heardUs);
        frames += blockFrames;
        if (sinceStart >= seconds * 1e6) break;
    }
    stream->stop();
    const double total = elapsed.back() / 1e6;
    // Both axes are in microseconds, so the slope has no unit: a lag growing by 60 us over 60 s is
    // 1 ppm. A constant delivery delay does not affect it.
    const double monoVsReported = slope(elapsed, reportedLag) * 1e6;   // ppm
    const double reportedVsCount = slope(elapsed, countLag) * 1e6;     // ppm
    // The elapsed time starts at the first block's arrival, yet frames includes that block, so the
    // duration of one 1024-frame block is added. Ten such blocks: 10240 / (0.192 + 0.0213) = 48000
    // Hz.
    const double rate = static_cast<double>(frames) / (elapsed.back() / 1e6 + 1024.0 / kRate);
    std::printf("run %.1f s, %zu blocks, %lld frames\n", total, elapsed.size(), static_cast<long long>(frames));
    std::printf("sample rate measured on the monotonic clock: %.3f Hz (nominal %u)\n", rate, kRate);
    std::printf("arrival minus reported capture end: first %.0f us, last %.0f us, worst %.0f us\n",
                reportedLag.front(), reportedLag.back(), worstLateUs);
    std::printf("drift of reported capture times against the monotonic clock: %.2f ppm (%.2f ms per 10 min)\n",
                monoVsReported, monoVsReported * 600e-3);
    // Negative when samples come faster than the nominal rate. Ten minutes are 600 s, so 1 ppm
    // makes 0.6 ms.
    std::printf("drift of reported capture times against the sample count: %.2f ppm (%.2f ms per 10 min)\n",
                reportedVsCount, reportedVsCount * 600e-3);
    return 0;
}
