// Broken invariants of the track-buffer copies stop the process with the
// assertion line.
#include <gtest/gtest.h>

#include <VRCamera.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// Under AddressSanitizer a block over 1 GiB cannot be had, and an allocation
// it cannot serve returns null, as malloc does, instead of ending the process
// in the sanitizer.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=1024"; }

namespace {

using qmmf::BufferDescriptor;
using qmmf::recorder::MetaData;
using tovrel::camera::VRCamera;

class StreamsDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Leaves room for what the process has mapped plus a little: a 4 GiB block
// cannot be had after this.
void limitAddressSpace() {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    const rlim_t mapped = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    const rlimit limit{mapped + (rlim_t{512} << 20), mapped + (rlim_t{512} << 20)};
    setrlimit(RLIMIT_AS, &limit);
}

// Whether a 4 GiB block is refused after limitAddressSpace(), tried in a
// child process. A user-mode emulator (qemu running an arm64 build) keeps
// the limit from its own process and so ignores it.
bool addressSpaceLimitHolds() {
    const pid_t child = fork();
    if (child == 0) {
        limitAddressSpace();
        void* block = std::malloc(size_t{1} << 32);
        _exit(block == nullptr ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(StreamsDeathTest, EachHandlerStopsOnAnotherTracksId) {
    VRCamera camera;
    std::vector<BufferDescriptor> buffers;
    std::vector<MetaData> metas;
    const char* expected = "^E: assert\\(0\\) at src/VRCamera:[0-9]+\n";
    EXPECT_DEATH(camera.PreviewBufferCallbackHandler(5, buffers, metas), expected);
    EXPECT_DEATH(camera.LiveStreamVideoBufferCallbackHandler(6, buffers, metas), expected);
    EXPECT_DEATH(camera.LiveStreamAudioBufferCallbackHandler(2, buffers, metas), expected);
}

TEST_F(StreamsDeathTest, ReleasingNoListStops) {
    VRCamera camera;
    EXPECT_DEATH(camera.releaseBufferDescriptor(nullptr),
                 "^E: assert\\(copy_buffers != nullptr\\) at src/VRCamera:[0-9]+\n");
}

TEST_F(StreamsDeathTest, APayloadBlockThatCannotBeHadStops) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer ends the process itself on a failed allocation";
#endif
    if (!addressSpaceLimitHolds()) GTEST_SKIP() << "the address space cannot be limited here";
    VRCamera camera;
    uint8_t small[16] = {};
    // A copy would read far past `small`: the allocation must fail first.
    std::vector<BufferDescriptor> buffers{BufferDescriptor{small, 3, 1, 0xFFFFFFF0u, 0xFFFFFFF0u, 0, 1, 0}};
    EXPECT_DEATH(
        {
            limitAddressSpace();
            camera.copyBufferDescriptor(buffers);
        },
        "E: assert\\(copy_buffer.data != nullptr\\) at src/VRCamera:[0-9]+\n");
}

}  // namespace
