#pragma once
// The sound the simulated microphone hears: a steady two-note tone (A4 on
// the left, E5 on the right), phase-continuous across calls, and a short
// loud click at each flash of the device.
#include <sim/FlashSchedule.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vrsim {

class Tone {
public:
    static constexpr double kLeftHz = 440.0;
    static constexpr double kRightHz = 659.25;
    static constexpr double kAmplitude = 0.25;  // -12 dBFS
    // The click: a 3 kHz square burst at 0.9 of full scale, 2 ms long,
    // starting on the sample captured at the flash instant.
    static constexpr double kClickAmplitude = 0.9;
    static constexpr int64_t kClickNs = 2000000;
    static constexpr double kClickHz = 3000.0;

    Tone(int sampleRate, int channels) : mRate(sampleRate), mChannels(channels) {}

    // Interleaved samples for frames [first, first + frames).
    void fill(int64_t first, int frames, int16_t* out) const {
        const double twoPi = 6.283185307179586;
        for (int i = 0; i < frames; ++i) {
            const double t = static_cast<double>(first + i) / mRate;
            for (int c = 0; c < mChannels; ++c) {
                const double hz = (c % 2 == 0) ? kLeftHz : kRightHz;
                out[i * mChannels + c] = static_cast<int16_t>(std::lround(kAmplitude * 32767.0 * std::sin(twoPi * hz * t)));
            }
        }
    }
    void fill(int64_t first, int frames, std::vector<int16_t>& out) const {
        out.resize(static_cast<size_t>(frames) * mChannels);
        fill(first, frames, out.data());
    }

    // The sample index (counted from the stream's first sample, captured at
    // `streamStartNs`) heard at `timeNs`.
    int64_t sampleAt(int64_t streamStartNs, int64_t timeNs) const {
        const long double s = static_cast<long double>(timeNs - streamStartNs) * mRate / 1e9L;
        return static_cast<int64_t>(std::llround(s));
    }

    // The click instants that reach frames [first, first + frames) of a
    // stream started at `streamStartNs`, once the schedule knows them;
    // false when it does not within `wait`.
    bool clicksFor(const FlashSchedule& schedule, int64_t streamStartNs, int64_t first, int frames,
                   std::chrono::nanoseconds wait, std::vector<int64_t>* instants) const {
        const int64_t from = streamStartNs + first * 1000000000LL / mRate - kClickNs;
        const int64_t to = streamStartNs + (first + frames) * 1000000000LL / mRate + 1000000000LL / mRate;
        return schedule.instantsIn(from, to, wait, instants);
    }

    // Writes the clicks at `instants` over frames [first, first + frames).
    void addClicks(const std::vector<int64_t>& instants, int64_t streamStartNs, int64_t first, int frames,
                   int16_t* out) const {
        const int64_t length = kClickNs * mRate / 1000000000LL;
        const int64_t halfPeriod = std::max<int64_t>(1, std::llround(mRate / kClickHz / 2));
        const auto level = static_cast<int16_t>(std::lround(kClickAmplitude * 32767.0));
        for (int64_t instant : instants) {
            const int64_t onset = sampleAt(streamStartNs, instant);
            const int64_t a = std::max(onset, first), b = std::min(onset + length, first + frames);
            for (int64_t s = a; s < b; ++s) {
                const int16_t v = ((s - onset) / halfPeriod) % 2 == 0 ? level : static_cast<int16_t>(-level);
                for (int c = 0; c < mChannels; ++c) out[(s - first) * mChannels + c] = v;
            }
        }
    }

private:
    int mRate;
    int mChannels;
};

}  // namespace vrsim
