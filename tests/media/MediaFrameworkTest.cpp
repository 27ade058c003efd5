// The media buffer's reference count and observer rule, and MetaData.
#include <gtest/gtest.h>
#include <media/stagefright/MediaBuffer.h>
#include <media/stagefright/MetaData.h>

#include <cstring>
#include <vector>

namespace {

using android::MediaBuffer;
using android::MetaData;
using android::sp;

// Counts its destructions so a test can tell when a buffer was deleted.
class CountedBuffer : public MediaBuffer {
public:
    // A plain int is enough as counter, since the tests of this file run on one thread. It must
    // outlive the buffer, whose destructor writes to it.
    CountedBuffer(size_t size, int* deaths) : MediaBuffer(size), mDeaths(deaths) {}
    CountedBuffer(void* data, size_t size, int* deaths) : MediaBuffer(data, size), mDeaths(deaths) {}
    ~CountedBuffer() override { ++*mDeaths; }

private:
    int* mDeaths;
};

// Only notes what comes back and deletes nothing, so the test keeps the duty to free a returned
// buffer.
class RecordingObserver : public android::MediaBufferObserver {
public:
    void signalBufferReturned(MediaBuffer* buffer) override { returned.push_back(buffer); }
    std::vector<MediaBuffer*> returned;
};

TEST(MediaBufferTest, ReleaseWithoutObserverDeletesThroughTheVirtualDestructor) {
    int deaths = 0;
    MediaBuffer* buffer = new CountedBuffer(16, &deaths);
    // A new buffer has no references, and one release() without an observer deletes it at once; no
    // add_ref() is needed first. The pointer is of the base type, so the count rises only if the
    // derived destructor runs.
    buffer->release();
    EXPECT_EQ(deaths, 1);
}

TEST(MediaBufferTest, ObserverGetsTheBufferOnlyWhenTheLastReferenceGoes) {
    int deaths = 0;
    RecordingObserver observer;
    MediaBuffer* buffer = new CountedBuffer(16, &deaths);
    buffer->setObserver(&observer);
    buffer->add_ref();
    buffer->add_ref();
    // The count starts at 0, so two add_ref() calls make 2 and two releases are needed before the
    // observer hears of it.
    EXPECT_EQ(buffer->refcount(), 2);

    buffer->release();
    EXPECT_TRUE(observer.returned.empty());
    EXPECT_EQ(deaths, 0);

    // This takes the count from 1 to 0. The observer gets the pointer and with it the decision, so
    // the buffer is still valid for the checks that follow.
    buffer->release();
    ASSERT_EQ(observer.returned.size(), 1u);
    EXPECT_EQ(observer.returned[0], buffer);
    EXPECT_EQ(deaths, 0) << "with an observer, release() must not delete the buffer";
    EXPECT_EQ(buffer->refcount(), 0);

    // What the observer does with it: detach, then release deletes it.
    buffer->setObserver(nullptr);
    // The count is already 0, as in a buffer that was never referenced, so with the observer gone
    // this call deletes. The list staying at one entry shows that the detached observer was not
    // called again.
    buffer->release();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(observer.returned.size(), 1u);
}

TEST(MediaBufferTest, OwningAndWrappingConstructors) {
    int deaths = 0;
    MediaBuffer* owning = new CountedBuffer(100, &deaths);
    EXPECT_NE(owning->data(), nullptr);
    EXPECT_EQ(owning->size(), 100u);
    // The range covers the whole buffer from the start, so a caller that fills it completely has
    // no need to call set_range().
    EXPECT_EQ(owning->range_offset(), 0u);
    EXPECT_EQ(owning->range_length(), 100u);
    std::memset(owning->data(), 0xab, owning->size());  // the bytes are really there
    owning->release();

    // A wrapped buffer must leave the caller's memory alone when deleted
    // (stack memory here: freeing it would be caught by the sanitizers).
    unsigned char callerBytes[32] = {1, 2, 3};
    MediaBuffer* wrapping = new CountedBuffer(callerBytes, sizeof(callerBytes), &deaths);
    // The wrapping constructor uses the caller's address directly. The memory must therefore
    // outlive the buffer, and writes through data() would change it.
    EXPECT_EQ(wrapping->data(), callerBytes);
    EXPECT_EQ(wrapping->size(), sizeof(callerBytes));
    wrapping->release();
    EXPECT_EQ(deaths, 2);
    EXPECT_EQ(callerBytes[2], 3);
}

TEST(MediaBufferTest, SetRangeStaysInsideTheBuffer) {
    MediaBuffer* buffer = new MediaBuffer(10);
    buffer->set_range(4, 3);
    EXPECT_EQ(buffer->range_offset(), 4u);
    EXPECT_EQ(buffer->range_length(), 3u);
    // The offset is limited first and the length then to what is left behind it: from offset 8 of
    // 10 bytes, 100 becomes 2.
    buffer->set_range(8, 100);
    EXPECT_EQ(buffer->range_offset(), 8u);
    EXPECT_EQ(buffer->range_length(), 2u);
    // An offset past the end becomes the size itself, 10, which leaves a length of 0. Offset plus
    // length thus stays within the 10 bytes.
    buffer->set_range(50, 1);
    EXPECT_EQ(buffer->range_offset(), 10u);
    EXPECT_EQ(buffer->range_length(), 0u);
    buffer->release();
}

TEST(MediaBufferTest, EachBufferHasItsOwnMetaData) {
    MediaBuffer* a = new MediaBuffer(1);
    MediaBuffer* b = new MediaBuffer(1);
    ASSERT_NE(a->meta_data(), nullptr);
    // Repeated calls give the same object, so values set through one call are found through the
    // next.
    EXPECT_EQ(a->meta_data().get(), a->meta_data().get());
    EXPECT_NE(a->meta_data().get(), b->meta_data().get());
    // The metadata outlives the buffer for whoever still holds it.
    sp<MetaData> kept = a->meta_data();
    // The value is set through `kept` and read after the buffer is deleted; the strong pointer's
    // own reference keeps the metadata alive.
    kept->setInt32(android::kKeyIsSyncFrame, 1);
    a->release();
    int32_t sync = 0;
    EXPECT_TRUE(kept->findInt32(android::kKeyIsSyncFrame, &sync));
    EXPECT_EQ(sync, 1);
    b->release();
}

TEST(MetaDataTest, ValuesByKeyAndType) {
    sp<MetaData> meta = new MetaData();
    int32_t i32 = -1;
    int64_t i64 = -1;
    const char* str = nullptr;

    EXPECT_FALSE(meta->findInt32(android::kKeyWidth, &i32));
    EXPECT_FALSE(meta->findInt64(android::kKeyTime, &i64));
    EXPECT_FALSE(meta->findCString(android::kKeyMIMEType, &str));
    EXPECT_EQ(i32, -1) << "a failed find leaves the output alone";

    // The result of a setter is not success: it tells whether an earlier value was replaced. These
    // four keys are new, hence false.
    EXPECT_FALSE(meta->setInt32(android::kKeyWidth, 3840));
    EXPECT_FALSE(meta->setInt64(android::kKeyTime, -33333));
    EXPECT_FALSE(meta->setInt64(android::kKeyDecodingTime, INT64_MAX));
    EXPECT_FALSE(meta->setCString(android::kKeyMIMEType, "video/avc"));

    EXPECT_TRUE(meta->findInt32(android::kKeyWidth, &i32));
    EXPECT_EQ(i32, 3840);
    EXPECT_TRUE(meta->findInt64(android::kKeyTime, &i64));
    // A negative time and INT64_MAX both come back whole, so 64-bit values are not cut to 32 bits
    // on the way.
    EXPECT_EQ(i64, -33333);
    EXPECT_TRUE(meta->findInt64(android::kKeyDecodingTime, &i64));
    EXPECT_EQ(i64, INT64_MAX);
    ASSERT_TRUE(meta->findCString(android::kKeyMIMEType, &str));
    EXPECT_STREQ(str, "video/avc");

    // The same key under another type is not found.
    EXPECT_FALSE(meta->findInt64(android::kKeyWidth, &i64));
    EXPECT_FALSE(meta->findInt32(android::kKeyTime, &i32));

    // Setting again replaces the value (and the type).
    EXPECT_TRUE(meta->setInt32(android::kKeyWidth, 1920));
    EXPECT_TRUE(meta->findInt32(android::kKeyWidth, &i32));
    EXPECT_EQ(i32, 1920);
    EXPECT_TRUE(meta->setInt64(android::kKeyWidth, 7));
    // There is one value per key, not one per key and type: setting the int64 took the int32 away.
    EXPECT_FALSE(meta->findInt32(android::kKeyWidth, &i32));

    // A key the framework does not name, like the track sources' 'drel'.
    const uint32_t drel = android::FOURCC('d', 'r', 'e', 'l');
    // The first character lands in the highest byte: 'd' is 0x64, 'r' 0x72, 'e' 0x65 and 'l' 0x6c.
    EXPECT_EQ(drel, 0x6472656cu);
    meta->setInt32(drel, 1);
    EXPECT_TRUE(meta->findInt32(drel, &i32));
    EXPECT_EQ(i32, 1);
    // Width, time, decoding time, MIME type and 'drel'. Width was set three times but counts once.
    EXPECT_EQ(meta->count(), 5u);
}

TEST(MetaDataTest, KeysAreTheirFourCharacterCodes) {
    // The MP4 writer and the sources meet on these values.
    struct Row {
        uint32_t key;
        const char* code;
    };
    const Row rows[] = {
        {android::kKeyMIMEType, "mime"},   {android::kKeyWidth, "widt"},        {android::kKeyHeight, "heig"},
        {android::kKeyFrameRate, "frmR"},  {android::kKeyMaxInputSize, "inpS"}, {android::kKeyTime, "time"},
        {android::kKeyDecodingTime, "decT"}, {android::kKeyIsSyncFrame, "sync"}, {android::kKeyIsCodecConfig, "conf"},
        {android::kKey64BitFileOffset, "fobt"},
    };
    for (const Row& row : rows) {
        // Built by hand from the characters rather than with FOURCC, so an error in that helper
        // cannot hide here. "mime" gives 0x6d696d65. The step through uint8_t keeps a negative
        // char from spreading its sign into the upper bytes.
        const uint32_t expected = (uint32_t(uint8_t(row.code[0])) << 24) | (uint32_t(uint8_t(row.code[1])) << 16) |
                                  (uint32_t(uint8_t(row.code[2])) << 8) | uint32_t(uint8_t(row.code[3]));
        EXPECT_EQ(row.key, expected) << row.code;
    }
}

TEST(MetaDataTest, AFoundStringStaysWhileOtherKeysComeAndGo) {
    sp<MetaData> meta = new MetaData();
    meta->setCString(android::kKeyMIMEType, "video/avc");
    const char* mime = nullptr;
    // `mime` points into storage owned by the metadata, not to a copy. The insertions and removals
    // below must neither move nor free that string, or the later comparison would read stale
    // memory.
    ASSERT_TRUE(meta->findCString(android::kKeyMIMEType, &mime));
    // Enough keys to outgrow any room kept up front, then half of them gone.
    for (uint32_t k = 0; k < 64; ++k) meta->setInt64(android::FOURCC('k', 'e', 'y', char('0' + k)), k);
    // The last character runs from '0' upward through 64 different codes, so no two keys collide.
    // The even k are removed, 32 keys in all, and each removal reports true because the key was
    // there.
    for (uint32_t k = 0; k < 64; k += 2) EXPECT_TRUE(meta->remove(android::FOURCC('k', 'e', 'y', char('0' + k))));
    EXPECT_STREQ(mime, "video/avc");
    // 64 numbered keys and the MIME type make 65, less the 32 removed.
    EXPECT_EQ(meta->count(), 33u);
    int64_t v = 0;
    EXPECT_FALSE(meta->findInt64(android::FOURCC('k', 'e', 'y', '0'), &v));
    // k = 63 is odd and so survived, while k = 0 went with the even ones.
    EXPECT_TRUE(meta->findInt64(android::FOURCC('k', 'e', 'y', char('0' + 63)), &v));
    EXPECT_EQ(v, 63);
    EXPECT_FALSE(meta->remove(android::FOURCC('k', 'e', 'y', '0')));
}

TEST(MetaDataTest, RawDataCopiesAndClearing) {
    // Values of every size class: scalars, a string, data longer than a
    // scalar, and a scalar type set with fewer bytes than it needs.
    sp<MetaData> meta = new MetaData();
    const uint8_t avcc[] = {1, 0x64, 0, 0x28, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x28};
    meta->setData(android::kKeyAVCC, android::FOURCC('a', 'v', 'c', 'C'), avcc, sizeof(avcc));
    const uint8_t two[] = {7, 9};
    // The declared type is int64 but only two bytes are given. They are stored as they are; it is
    // findInt64() that checks the size and refuses, while findData() further down still returns
    // them.
    meta->setData(android::kKeyTime, MetaData::TYPE_INT64, two, sizeof(two));
    meta->setFloat(android::kKeyFrameRate, 29.97f);
    meta->setPointer(android::kKeyDuration, meta.get());

    int64_t time = -1;
    EXPECT_FALSE(meta->findInt64(android::kKeyTime, &time)) << "two bytes are not an int64";
    EXPECT_EQ(time, -1);

    // The copy is made before the clear, and the checks on it afterwards show that it owns its
    // bytes and shares none with the original.
    sp<MetaData> copy = new MetaData(*meta);
    meta->clear();
    EXPECT_EQ(meta->count(), 0u);
    EXPECT_FALSE(meta->hasData(android::kKeyAVCC));

    uint32_t type = 0;
    const void* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(copy->findData(android::kKeyAVCC, &type, &data, &size));
    EXPECT_EQ(type, android::FOURCC('a', 'v', 'c', 'C'));
    ASSERT_EQ(size, sizeof(avcc));
    EXPECT_EQ(std::memcmp(data, avcc, size), 0);
    ASSERT_TRUE(copy->findData(android::kKeyTime, &type, &data, &size));
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(static_cast<const uint8_t*>(data)[1], 9);
    float rate = 0;
    EXPECT_TRUE(copy->findFloat(android::kKeyFrameRate, &rate));
    EXPECT_FLOAT_EQ(rate, 29.97f);
    void* ptr = nullptr;
    EXPECT_TRUE(copy->findPointer(android::kKeyDuration, &ptr));
    // Only the address was copied, so the pointer still names the original metadata and not the
    // copy.
    EXPECT_EQ(ptr, meta.get());

    // A cleared metadata takes new values as a fresh one does.
    EXPECT_FALSE(meta->setInt32(android::kKeyWidth, 640));
    int32_t width = 0;
    EXPECT_TRUE(meta->findInt32(android::kKeyWidth, &width));
    EXPECT_EQ(width, 640);
}

}  // namespace
