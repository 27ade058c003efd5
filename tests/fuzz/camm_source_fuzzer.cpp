// The CAMM motion source under a script of operations (start, stop, time
// origins, IMU samples, reads) read from the input, checked against a model
// of its queue. A read is only made when the model says that it cannot
// block. Sample times given to onCallback are those a microsecond count can
// hold; fillAA0 also gets any other.
#include <camm/CammIMUSource.h>
#include <media/stagefright/MediaErrors.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>

#include "FuzzInput.h"

namespace {

using tovrel::camm::CammIMUSource;
using Sample = Eigen::Matrix<double, 4, 1, 0, 4, 1>;

struct Queued {
    double x, y, z;
    int64_t timeUs;
};

// Whole microseconds of a time in nanoseconds, truncated; false when they
// do not fit in 64 bits.
bool micros(double ns, int64_t* us) {
    const double v = std::trunc(ns / 1000.0);
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return false;
    *us = static_cast<int64_t>(v);
    return true;
}

int64_t distance(int64_t t, int64_t origin) {
    int64_t r;
    if (__builtin_sub_overflow(t, origin, &r)) {
        return origin < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return r;
}

double component(fuzz::FuzzInput& in) {
    const uint8_t kind = in.byte();
    if (kind < 128) return (static_cast<int>(kind) - 64) / 16.0;
    return in.take<double>();
}

// A time in nanoseconds: whole microseconds most of the time, any double
// otherwise.
double timeNs(fuzz::FuzzInput& in) {
    const uint8_t kind = in.byte();
    if (kind < 200) return in.take<int16_t>() * 1000.0 + kind % 7;
    return in.take<double>();
}

void checkComponent(const unsigned char* p, double expected) {
    float f;
    std::memcpy(&f, p, sizeof(f));  // little-endian host
    if (std::isnan(expected)) {
        FUZZ_CHECK(std::isnan(f));
    } else if (std::fabs(expected) <= FLT_MAX) {
        FUZZ_CHECK(f == static_cast<float>(expected));
    } else {
        FUZZ_CHECK(std::fabs(f) >= FLT_MAX && std::signbit(f) == std::signbit(expected));
    }
}

void checkSampleBytes(android::MediaBuffer* b, double x, double y, double z) {
    FUZZ_CHECK(b->range_length() == 16 && b->size() == 16);
    const auto* p = static_cast<const unsigned char*>(b->data()) + b->range_offset();
    for (int i = 0; i < 4; ++i) FUZZ_CHECK(p[i] == 0);
    checkComponent(p + 4, x);
    checkComponent(p + 8, y);
    checkComponent(p + 12, z);
}

// A handed-out time is the sample's distance from the origin. Distances far
// out may be held at a bound, as long as that bound lies beyond a quarter of
// the int64 range; nearer ones are exact.
void checkHandedOutTime(int64_t t, int64_t d) {
    constexpr int64_t kExact = std::numeric_limits<int64_t>::max() / 4;
    if (d >= -kExact && d <= kExact) {
        FUZZ_CHECK(t == d);
    } else if (d > 0) {
        FUZZ_CHECK(t > kExact && t <= d);
    } else {
        FUZZ_CHECK(t < -kExact && t >= d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    android::sp<CammIMUSource> source = new CammIMUSource();
    bool started = false;
    int64_t origin = -1;
    std::deque<Queued> queue;

    for (int step = 0; step < 200 && !in.empty(); ++step) {
        switch (in.below(7)) {
            case 0:
                FUZZ_CHECK(source->start(nullptr) == android::OK);
                started = true;
                break;
            case 1:
                FUZZ_CHECK(source->stop() == android::OK);
                started = false;
                origin = -1;
                break;
            case 2: {
                const uint8_t kind = in.byte();
                const int64_t t = kind < 128 ? int64_t{in.take<int16_t>()} : in.take<int64_t>();
                source->setStartBaseTime(t);
                if (started && t > 0) {
                    while (!queue.empty() && queue.front().timeUs < t) queue.pop_front();
                    origin = t;
                }
                break;
            }
            case 3: {
                Sample s;
                s << component(in), component(in), component(in), timeNs(in);
                int64_t us;
                if (!micros(s(3), &us)) break;
                source->onCallback(s);
                queue.push_back({s(0), s(1), s(2), us});
                break;
            }
            case 4: {
                android::MediaBuffer* b = nullptr;
                if (!started) {
                    FUZZ_CHECK(source->read(&b) == android::ERROR_END_OF_STREAM);
                    FUZZ_CHECK(b == nullptr);
                    break;
                }
                if (origin < 0 || queue.empty()) break;  // would wait
                FUZZ_CHECK(source->read(&b) == android::OK);
                FUZZ_CHECK(b != nullptr);
                const Queued q = queue.front();
                queue.pop_front();
                checkSampleBytes(b, q.x, q.y, q.z);
                int64_t t = 0;
                FUZZ_CHECK(b->meta_data()->findInt64(android::kKeyTime, &t));
                checkHandedOutTime(t, distance(q.timeUs, origin));
                b->release();
                break;
            }
            case 5: {
                Sample s;
                s << component(in), component(in), component(in), in.take<double>();
                CammIMUSource::CammEntryBuffer* b = source->fillAA0(s);
                FUZZ_CHECK(b != nullptr);
                checkSampleBytes(b, s(0), s(1), s(2));
                int64_t t = 0, expected = 0;
                FUZZ_CHECK(b->meta_data()->findInt64(android::kKeyTime, &t));
                if (micros(s(3), &expected)) FUZZ_CHECK(t == expected);
                b->release();
                break;
            }
            case 6: {
                unsigned char bytes[8];
                const int n = static_cast<int>(in.byte() % 10) - 1;  // -1 .. 8
                for (unsigned char& c : bytes) c = in.byte();
                unsigned char before[8];
                std::memcpy(before, bytes, sizeof(bytes));
                tovrel::camm::reversebytes(bytes, n);
                for (int i = 0; i < 8; ++i) {
                    const bool reversed = n >= 2 && n % 2 == 0 && i < n;
                    FUZZ_CHECK(bytes[i] == (reversed ? before[n - 1 - i] : before[i]));
                }
                break;
            }
        }
    }
    if (started) source->stop();
    return 0;
}
