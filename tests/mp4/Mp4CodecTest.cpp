// The writer's NAL unit framing against a plain byte-by-byte reading of the
// same rules: named cases (start codes of 3 and 4 bytes, at the very start
// and end, trailing zeros, emulation prevention, all zeros, length-prefixed
// input) and many seeded random buffers built to put start codes and zero
// runs on every side of the scanner's blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Mp4Codec.h"
#include "Mp4TestSupport.h"

namespace {

using android::mp4::Bytes;

// The rules as a reader would apply them, one byte at a time.
std::vector<Bytes> referenceUnits(const Bytes& b) {
    const uint8_t* d = b.data();
    const size_t n = b.size();
    if (android::mp4::annexBStartCodeLength(d, n) > 0) return mp4test::annexBUnits(b);
    std::vector<Bytes> units;
    if (android::mp4::isLengthPrefixed(d, n)) {
        for (size_t pos = 0; pos + 4 <= n;) {
            const size_t len = (size_t(d[pos]) << 24) | (size_t(d[pos + 1]) << 16) | (size_t(d[pos + 2]) << 8) |
                               size_t(d[pos + 3]);
            units.emplace_back(d + pos + 4, d + pos + 4 + len);
            pos += 4 + len;
        }
    } else if (n > 0) {
        units.push_back(b);
    }
    return units;
}

// Both framing paths of the writer give the reference's units; the second
// also its bytes, and reports each unit where it wrote it.
void expectFramedAsReference(const Bytes& in, const std::string& what) {
    SCOPED_TRACE(what);
    const std::vector<Bytes> want = referenceUnits(in);

    std::vector<Bytes> seen;
    android::mp4::forEachNal(in.data(), in.size(), [&](const uint8_t* nal, size_t len) {
        seen.emplace_back(nal, nal + len);
    });
    EXPECT_EQ(seen, want);

    // Poisoned room, one byte of it guarded past the bound.
    Bytes out(android::mp4::lengthPrefixedBound(in.size()) + 1, 0xa5);
    std::vector<Bytes> reported;
    const size_t written = android::mp4::toLengthPrefixed(in.data(), in.size(), out.data(),
                                                          [&](const uint8_t* nal, size_t len) {
                                                              ASSERT_GE(nal, out.data() + 4);
                                                              ASSERT_LE(nal + len, out.data() + out.size() - 1);
                                                              EXPECT_EQ(nal[-4], uint8_t(len >> 24));
                                                              EXPECT_EQ(nal[-1], uint8_t(len));
                                                              reported.emplace_back(nal, nal + len);
                                                          });
    EXPECT_EQ(reported, want);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(written)), mp4test::lengthPrefixed(want));
    EXPECT_EQ(out.back(), 0xa5) << "wrote past its bound";
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes filler(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0x41 + (seed + i * 7) % 190);  // never 0
    return b;
}

TEST(Mp4NalFraming, NamedCasesMatchTheReference) {
    const Bytes sc3{0, 0, 1}, sc4{0, 0, 0, 1};
    const struct {
        const char* what;
        Bytes in;
    } cases[] = {
        {"4-byte start code at the start", sc4 + Bytes{0x65, 0x88, 0x84}},
        {"3-byte start code at the start", sc3 + Bytes{0x65, 0x88}},
        {"3- and 4-byte start codes mixed", sc4 + Bytes{0x67, 1, 2} + sc3 + Bytes{0x68, 3} + sc4 + Bytes{0x65, 4, 5}},
        {"start code as the last bytes", sc3 + Bytes{0x65, 9} + sc3},
        {"4-byte start code as the last bytes", sc3 + Bytes{0x65, 9} + sc4},
        {"trailing zero bytes", sc3 + Bytes{0x65, 9, 0, 0, 0}},
        {"only zeros after a start code", sc3 + Bytes(300, 0)},
        {"emulation prevention 00 00 03", sc3 + Bytes{0x65, 0, 0, 3, 1, 0, 0, 3, 0, 0, 0, 3, 2, 7}},
        {"00 00 02 is no start code", sc3 + Bytes{0x65, 0, 0, 2, 5}},
        {"a buffer of zeros", Bytes(200, 0)},
        {"a buffer of one zero", Bytes{0}},
        {"empty units between start codes", sc3 + sc3 + sc4 + Bytes{0x65} + sc3 + sc3},
        {"length-prefixed", Bytes{0, 0, 0, 3, 0x65, 0xaa, 0xbb, 0, 0, 0, 2, 0x41, 0xcc}},
        {"length-prefixed holding 00 00 01", Bytes{0, 0, 0, 5, 0x65, 0, 0, 1, 7}},
        {"no start code: one unit", Bytes{0x65, 1, 2, 3}},
        {"start codes on block edges",
         sc4 + filler(59, 1) + sc3 + filler(61, 2) + sc3 + filler(64, 3) + sc4 + filler(127, 4) + sc3 + Bytes{0x41}},
        {"a long unit without start codes", sc4 + filler(180000, 5)},
        {"a long unit ending in zeros and a start code", sc4 + filler(4097, 6) + Bytes(70, 0) + sc3 + filler(3, 7)},
        {"a zero pair in a block but no start code", sc3 + filler(30, 8) + Bytes{0, 0, 3} + filler(200, 9)},
    };
    for (const auto& c : cases) expectFramedAsReference(c.in, c.what);
}

TEST(Mp4NalFraming, RandomBuffersMatchTheReference) {
    // Bytes drawn mostly from values that make or break start codes.
    std::mt19937 rng(20261224);
    const uint8_t alphabet[] = {0, 0, 0, 0, 1, 1, 2, 3, 0x41, 0x65, 0x80, 0xff};
    for (int round = 0; round < 3000; ++round) {
        const size_t n = rng() % 400;
        Bytes in(n);
        const bool sparse = round % 2 == 0;  // long stretches of ordinary bytes
        for (uint8_t& b : in) b = sparse && rng() % 16 != 0 ? uint8_t(0x41 + rng() % 190) : alphabet[rng() % 12];
        if (round % 3 == 0 && n >= 4) {
            in[0] = in[1] = 0;
            in[2] = 1;
        }
        expectFramedAsReference(in, "random buffer " + std::to_string(round));
        if (HasFailure()) return;
    }
}

TEST(Mp4NalFraming, FindStartCodeOnlyReportsOnesBeginningBeforeTheLimit) {
    const Bytes b = filler(100, 1) + Bytes{0, 0, 1} + filler(100, 2);
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 0, b.size(), b.size()), 100u);
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 0, 101, b.size()), 100u);  // its bytes run past the limit
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 0, 100, b.size()), 100u);  // none before: the limit
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 0, 50, b.size()), 50u);
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 101, b.size(), b.size()), b.size());
    EXPECT_EQ(android::mp4::findStartCode(b.data(), 0, 102, 102), 102u);  // cut off by the end of the bytes
}

}  // namespace
