// Typed entries keyed by tags, copies and the text dump.
#include <gtest/gtest.h>

#include <camera/CameraMetadata.h>

#include <cstdio>
#include <string>

#include "TempDir.h"

namespace {

using android::CameraMetadata;

// Every update is checked with ASSERT_EQ because a failed one would leave its tag missing, and the
// reads below would then index a null data pointer.
TEST(CameraMetadataTest, StoresEachElementTypeAndFindsIt) {
    CameraMetadata m;
    const uint8_t b = 3;
    const int32_t range[2] = {30, 30};
    const float f = 2.5f;
    const int64_t ns = 33333333;
    const double d = 0.125;
    const camera_metadata_rational_t r = {1, 3};
    ASSERT_EQ(m.update(ANDROID_CONTROL_CAPTURE_INTENT, &b, 1), android::OK);
    ASSERT_EQ(m.update(ANDROID_CONTROL_AE_TARGET_FPS_RANGE, range, 2), android::OK);
    ASSERT_EQ(m.update(ANDROID_LENS_FOCAL_LENGTH, &f, 1), android::OK);
    ASSERT_EQ(m.update(ANDROID_SENSOR_EXPOSURE_TIME, &ns, 1), android::OK);
    // The double and the rational go under plain numeric tags. Their element type comes from the
    // pointer handed to update, and find later exposes it through the matching member of the data
    // union.
    ASSERT_EQ(m.update(0x80000010u, &d, 1), android::OK);
    ASSERT_EQ(m.update(0x80000011u, &r, 1), android::OK);
    EXPECT_EQ(m.entryCount(), 6u);

    // Both range values are 30, so a count of 2 also shows that equal elements are kept apart
    // rather than merged.
    auto e = m.find(ANDROID_CONTROL_AE_TARGET_FPS_RANGE);
    ASSERT_EQ(e.count, 2u);
    EXPECT_EQ(e.type, TYPE_INT32);
    EXPECT_EQ(e.data.i32[0], 30);
    EXPECT_EQ(e.data.i32[1], 30);
    EXPECT_EQ(m.find(ANDROID_CONTROL_CAPTURE_INTENT).data.u8[0], 3);
    EXPECT_FLOAT_EQ(m.find(ANDROID_LENS_FOCAL_LENGTH).data.f[0], 2.5f);
    EXPECT_EQ(m.find(ANDROID_SENSOR_EXPOSURE_TIME).data.i64[0], ns);
    EXPECT_DOUBLE_EQ(m.find(0x80000010u).data.d[0], 0.125);
    EXPECT_EQ(m.find(0x80000011u).data.r[0].denominator, 3);

    // A tag that was never stored gives count 0 and null data instead of an error, so a caller
    // must look at count before indexing.
    const auto missing = m.find(ANDROID_SENSOR_TIMESTAMP);
    EXPECT_EQ(missing.count, 0u);
    EXPECT_EQ(missing.data.u8, nullptr);
}

TEST(CameraMetadataTest, UpdateReplacesEraseRemovesAndTypesAreChecked) {
    CameraMetadata m;
    const int32_t one = 1, two[2] = {2, 3};
    ASSERT_EQ(m.update(0x80060001u, &one, 1), android::OK);
    // The second update changes the length as well as the value: one element becomes two. A count
    // of 3 would mean appending, and a count of 1 a stale entry.
    ASSERT_EQ(m.update(0x80060001u, two, 2), android::OK);
    EXPECT_EQ(m.find(0x80060001u).count, 2u);
    EXPECT_TRUE(m.exists(0x80060001u));

    // A public tag takes only its declared type.
    const int32_t wrong = 1;
    // The tag's declared type is byte, as the dump test below prints it, so an int32 is turned
    // away. The exists check then shows that the refusal left no empty entry behind.
    EXPECT_EQ(m.update(ANDROID_CONTROL_AWB_MODE, &wrong, 1), android::BAD_VALUE);
    EXPECT_FALSE(m.exists(ANDROID_CONTROL_AWB_MODE));

    EXPECT_EQ(m.erase(0x80060001u), android::OK);
    // Erasing is not idempotent in its status: once the tag is gone, the same call reports
    // NAME_NOT_FOUND.
    EXPECT_EQ(m.erase(0x80060001u), android::NAME_NOT_FOUND);
    EXPECT_TRUE(m.isEmpty());
}

TEST(CameraMetadataTest, RefusesUnknownElementTypesAndUncountableSizes) {
    CameraMetadata m;
    const uint8_t bytes[3] = {1, 2, 3};
    // Valid element types run from 0 to NUM_TYPES - 1, so the loop takes the first value past the
    // end, another just above and the largest a uint8_t can hold.
    for (uint8_t type : {static_cast<uint8_t>(NUM_TYPES), static_cast<uint8_t>(7), static_cast<uint8_t>(255)}) {
        // Filling a raw entry by hand bypasses the typed overloads, which could not express an
        // out-of-range type. Count and data are valid here, leaving the type as the sole reason
        // for refusal.
        camera_metadata_ro_entry_t entry{};
        entry.tag = 0x80000001u;
        entry.type = type;
        entry.count = 3;
        entry.data.u8 = bytes;
        EXPECT_EQ(m.update(entry), android::BAD_VALUE) << "type " << int(type);
        const auto found = m.find(0x80000001u);
        EXPECT_EQ(found.count, 0u) << "type " << int(type);
        EXPECT_EQ(found.data.u8, nullptr) << "type " << int(type);
    }
    // A count whose byte size does not fit is refused before anything is read.
    const int64_t one = 1;
    // With 64-bit sizes, SIZE_MAX / 4 is 2^62 - 1, and times 8 bytes that is 2^65 - 8, which wraps
    // to 2^64 - 8. The size must be checked by a means that notices the wrap, and before copying,
    // since only one element really exists behind the pointer.
    EXPECT_EQ(m.update(0x80000002u, &one, SIZE_MAX / 4), android::BAD_VALUE);
    EXPECT_TRUE(m.isEmpty());
}

TEST(CameraMetadataTest, CopiesAreIndependentAndCompareByContent) {
    CameraMetadata a;
    const int64_t t = 5;
    a.update(ANDROID_SENSOR_TIMESTAMP, &t, 1);
    CameraMetadata b = a;
    EXPECT_EQ(a, b);
    const int64_t t2 = 6;
    // Writing to the copy must not reach the source: b now holds 6 while a still reads 5, which
    // shared storage would break.
    b.update(ANDROID_SENSOR_TIMESTAMP, &t2, 1);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find(ANDROID_SENSOR_TIMESTAMP).data.i64[0], 5);
    CameraMetadata c;
    c.append(b);
    EXPECT_EQ(c, b);
    EXPECT_EQ(c.tags(), (std::vector<uint32_t>{ANDROID_SENSOR_TIMESTAMP}));
}

// The dump goes straight to the file descriptor, and the file is closed before it is read back.
// The return value is built while dir is still in scope, so the file is read before the directory
// object is destroyed.
std::string dumpText(const CameraMetadata& m, int verbosity, int indentation) {
    vrtest::TempDir dir;
    const std::string path = dir.file("dump");
    FILE* f = fopen(path.c_str(), "w");
    m.dump(fileno(f), verbosity, indentation);
    fclose(f);
    return vrtest::readFile(path);
}

// Verbosity adds detail in steps: 0 gives the header line alone, 1 adds a line for each tag, and 2
// adds the values beneath it. The tags are stored in ascending order, which is also the order
// expected in the text.
TEST(CameraMetadataTest, DumpNamesKnownTagsAndPrintsValuesAtVerbosityTwo) {
    CameraMetadata m;
    const uint8_t awb = 5;
    const int32_t crop[4] = {306, 230, 3387, 2540};
    const int64_t iso = 3;
    m.update(ANDROID_CONTROL_AWB_MODE, &awb, 1);
    m.update(ANDROID_SCALER_CROP_REGION, crop, 4);
    m.update(0x80060000u, &iso, 1);

    const std::string full = dumpText(m, 2, 0);
    EXPECT_EQ(full,
              "Dumping camera metadata array: 3 entries\n"
              "  android.control.awbMode (1000b): byte[1]\n"
              "    [5 ]\n"
              "  android.scaler.cropRegion (d0000): int32[4]\n"
              "    [306 230 3387 2540 ]\n"
              "  vendor.0x80060000 (80060000): int64[1]\n"
              "    [3 ]\n");
    const std::string brief = dumpText(m, 1, 2);
    EXPECT_EQ(brief.find("[5 ]"), std::string::npos);
    // Searching with rfind from position 0 can match only at the very start, so this is a prefix
    // test: the indentation of 2 must come before the header.
    EXPECT_EQ(brief.rfind("  Dumping camera metadata array: 3 entries\n", 0), 0u);
    EXPECT_EQ(dumpText(m, 0, 0), "Dumping camera metadata array: 3 entries\n");

    // A deep indentation still gives whole lines.
    const std::string pad(200, ' ');
    // The padding is repeated on each expected line, so a fixed-size line buffer that cut text
    // after 200 spaces would show up here.
    EXPECT_EQ(dumpText(m, 1, 200), pad + "Dumping camera metadata array: 3 entries\n" + pad +
                                       "  android.control.awbMode (1000b): byte[1]\n" + pad +
                                       "  android.scaler.cropRegion (d0000): int32[4]\n" + pad +
                                       "  vendor.0x80060000 (80060000): int64[1]\n");
}

}  // namespace
