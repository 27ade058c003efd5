#pragma once
// The sound the simulated microphone hears: a steady two-note tone (A4 on
// the left, E5 on the right), phase-continuous across calls.
#include <cmath>
#include <cstdint>
#include <vector>

namespace vrsim {

class Tone {
public:
    static constexpr double kLeftHz = 440.0;
    static constexpr double kRightHz = 659.25;
    static constexpr double kAmplitude = 0.25;  // -12 dBFS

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

private:
    int mRate;
    int mChannels;
};

}  // namespace vrsim
