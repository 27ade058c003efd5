// Bitstream dump files: their names, what is written, write failures, and
// the descriptor list behind Close and CloseAll.
#include <dump/Dump360BitStream.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <log/log_capture.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "MediaTestUtil.h"
#include "TempDir.h"

namespace {

// The tests run the dump object against real files and check it by file contents, by the list
// fds() returns and by captured log lines. SetUp opens a file and lists its descriptor, Dump
// writes buffers to whatever descriptor it is handed, and Close and CloseAll close what is listed
// and unlist it. This string begins the log patterns given to countMatching; each test appends the
// method and its message.
const char* const kSignature = "Dump360BitStream:*Dump360BitStream::";

// Tells only whether the number is open now, not which file it belongs to, so it proves a close
// only while nothing has reopened that number.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The descriptor points into the caller's string, which must outlive the Dump call and keep its
// size. The non-const reference keeps temporaries out.
qmmf::BufferDescriptor descriptorOf(std::string& bytes, uint32_t flag = 0) {
    qmmf::BufferDescriptor d{};
    d.data = bytes.data();
    d.size = static_cast<uint32_t>(bytes.size());
    d.capacity = d.size;
    d.flag = flag;
    return d;
}

// Members are destroyed in reverse order, so root goes last. The destructor's CloseAll runs before
// that, and the files a test left open are closed while their folder is still there.
class Dump360BitStreamTest : public ::testing::Test {
protected:
    vrtest::DeviceRoot root;
    android::log::LogCapture log;
    Dump360BitStream dump;

    ~Dump360BitStreamTest() override { dump.CloseAll(); }

    std::string dumpPath(const std::string& name) const { return root.path("/sdcard/dump/" + name); }
};

TEST_F(Dump360BitStreamTest, FileNamesFromFormatTrackAndSize) {
    struct Row {
        Stream360DumpInfo info;
        const char* name;
    };
    // The first number picks the extension: 1 gives h264, 0 gives h265, and anything else,
    // negative values included, gives bin. The second is the track, then width and height.
    const Row rows[] = {
        {{1, 1, 3840, 1920}, "vr_360_track_1_3840x1920.h264"},
        {{0, 2, 1920, 960}, "vr_360_track_2_1920x960.h265"},
        {{2, 0, 1920, 960}, "vr_360_track_0_1920x960.bin"},
        {{-1, 5, 640, 480}, "vr_360_track_5_640x480.bin"},
        {{7, 12, 7680, 3840}, "vr_360_track_12_7680x3840.bin"},
    };
    // The mask can be read only by setting it, so it is zeroed and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No open returns -7, so a value SetUp did not write would show.
        int32_t fd = -7;
        ASSERT_EQ(dump.SetUp(row.info, &fd), android::OK);
        EXPECT_GT(fd, 0);
        ASSERT_FALSE(dump.fds().empty());
        EXPECT_EQ(dump.fds().back(), fd);
        struct stat st {};
        ASSERT_EQ(::stat(dumpPath(row.name).c_str(), &st), 0);
        // The mode asked for is 0655 less the mask's bits: a mask of 022 leaves 0655, one of 027
        // leaves 0650. Each row has its own file name, because the mode counts only when a file is
        // created.
        EXPECT_EQ(st.st_mode & 07777, 0655u & ~mask);
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_ACCMODE), O_WRONLY);
    }
    EXPECT_EQ(dump.fds().size(), 5u);
    // Nothing else appeared in the dump folder.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.path("/sdcard/dump"))) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 5u);
}

TEST_F(Dump360BitStreamTest, SetUpTruncatesAnExistingFileAndTheOneArgumentFormListsIt) {
    const std::string path = dumpPath("vr_360_track_1_3840x1920.h264");
    vrtest::writeFile(path, "an older dump that must go");
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}), android::OK);
    ASSERT_EQ(dump.fds().size(), 1u);
    // Empty before any Dump, so it is SetUp that truncates, not the first write.
    EXPECT_EQ(vrtest::readFile(path), "");
    std::string payload = "new";
    EXPECT_EQ(dump.Dump({descriptorOf(payload)}, dump.fds()[0]), android::OK);
    // Read while the descriptor is still open: the bytes reach the file without waiting for a
    // close.
    EXPECT_EQ(vrtest::readFile(path), "new");
}

TEST_F(Dump360BitStreamTest, OpenFailureLeavesTheListAndTheDescriptorAlone) {
    std::filesystem::remove_all(root.path("/sdcard/dump"));  // the folder is not created
    int32_t fd = -7;
    EXPECT_EQ(dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}, &fd), android::BAD_VALUE);
    EXPECT_EQ(fd, -7);
    EXPECT_TRUE(dump.fds().empty());
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR, std::string(kSignature) + "SetUp(*) File open failed!"),
              1u);
    EXPECT_FALSE(std::filesystem::exists(root.path("/sdcard/dump")));
}

// With standard input closed, open hands out descriptor 0, which is not
// taken as a dump file: the failure must not leave it open either.
TEST_F(Dump360BitStreamTest, DescriptorZeroIsRefusedAndNotLeftOpen) {
    const int savedStdin = ::dup(0);
    // Checked before descriptor 0 is closed, since without the copy standard input could not be
    // restored.
    ASSERT_GE(savedStdin, 0);
    ::close(0);
    int32_t fd = -7;
    const android::status_t status = dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}, &fd);
    // Sampled before the dup2 below, which opens 0 again and would hide a leak. The expectations
    // wait until standard input is back.
    const bool zeroOpen = isOpen(0);
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    EXPECT_EQ(status, android::BAD_VALUE);
    EXPECT_EQ(fd, -7);
    EXPECT_TRUE(dump.fds().empty());
    EXPECT_FALSE(zeroOpen);
    EXPECT_EQ(log.countContaining("File open failed!"), 1u);
}

TEST_F(Dump360BitStreamTest, BuffersBackToBackUpToTheLastBuffer) {
    int32_t fd = -1;
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}, &fd), android::OK);
    std::string a = "first-", b = "second-", c = "never";
    // The flagged buffer is itself written; only those after it are skipped, so "never" must not
    // reach the file.
    EXPECT_EQ(dump.Dump({descriptorOf(a), descriptorOf(b, qmmf::kFlagEOS), descriptorOf(c)}, fd), android::OK);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_DEBUG, std::string(kSignature) + "Dump(*) EOS Last buffer!"),
              1u);
    EXPECT_EQ(dump.Dump({}, fd), android::OK);
    std::string empty;
    std::string d = "more";
    // An empty buffer is neither a short write nor an end: "more" behind it still goes out. It
    // lands after "second-", so the earlier last-buffer flag did not close the file.
    EXPECT_EQ(dump.Dump({descriptorOf(empty), descriptorOf(d)}, fd), android::OK);
    EXPECT_EQ(vrtest::readFile(dumpPath("vr_360_track_1_3840x1920.h264")), "first-second-more");
    EXPECT_TRUE(log.lines().size() == 1u) << "only the last-buffer line was logged";
}

TEST_F(Dump360BitStreamTest, DumpWritesToAnyDescriptor) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::string a = "abc", b = "defg";
    // The pipe never went through SetUp: Dump does not consult the list, nor add to it.
    EXPECT_EQ(dump.Dump({descriptorOf(a), descriptorOf(b)}, pipeFds[1]), android::OK);
    ::close(pipeFds[1]);
    char got[16] = {};
    // 3 + 4 bytes; the zeroed 16-byte array leaves a terminator for the string below.
    EXPECT_EQ(::read(pipeFds[0], got, sizeof(got)), 7);
    EXPECT_EQ(std::string(got), "abcdefg");
    ::close(pipeFds[0]);
    EXPECT_TRUE(dump.fds().empty());
}

TEST_F(Dump360BitStreamTest, FailedWriteIsReportedAndStopsTheDump) {
    // Every write to this device fails with ENOSPC, which is 28 on Linux.
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    std::string a = "payload", b = "more";
    EXPECT_EQ(dump.Dump({descriptorOf(a), descriptorOf(b)}, full), android::BAD_VALUE);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR,
                                       std::string(kSignature) + "Dump(*): Bad Write error (28) " +
                                           std::strerror(ENOSPC)),
              1u);
    EXPECT_EQ(log.lines().size(), 1u) << "no retry, no second buffer";
    ::close(full);

    // A closed descriptor fails the same way.
    EXPECT_EQ(dump.Dump({descriptorOf(a)}, full), android::BAD_VALUE);
    // 9 is EBADF.
    EXPECT_EQ(log.countContaining(": Bad Write error (9) "), 1u);
}

TEST_F(Dump360BitStreamTest, ShortWriteIsAFailureAfterTheBuffersBeforeIt) {
    // A non-blocking stream socket nobody reads takes part of a large buffer.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Without this the write of 8 MiB would block forever, as this same thread is the one that
    // reads afterwards.
    ASSERT_EQ(::fcntl(sv[0], F_SETFL, O_NONBLOCK), 0);
    std::string first = "head-bytes", huge(8 * 1024 * 1024, 'x'), after = "never";
    EXPECT_EQ(dump.Dump({descriptorOf(first), descriptorOf(huge), descriptorOf(after)}, sv[0]), android::BAD_VALUE);
    // A partial write sets no errno, hence the 0 and the words "short write" in place of an error
    // text.
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_ERROR,
                                       std::string(kSignature) + "Dump(*): Bad Write error (0) short write"),
              1u);
    char got[10];
    ASSERT_EQ(::read(sv[1], got, sizeof(got)), 10);
    EXPECT_EQ(std::string(got, 10), "head-bytes");
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(Dump360BitStreamTest, CloseOfUnknownZeroAndNegativeDescriptors) {
    int32_t fd = -1;
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}, &fd), android::OK);
    // Zero and negative numbers are ignored without a log line, whereas an unlisted positive one
    // gets a warning.
    dump.Close(0);
    dump.Close(-1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(isOpen(0) || errno == EBADF);

    int other = ::open("/dev/null", O_WRONLY);
    // Must be above 0, or Close would ignore it silently and the warning expected below would not
    // come.
    ASSERT_GT(other, 0);
    dump.Close(other);
    EXPECT_EQ(mediatest::countMatching(log, ANDROID_LOG_WARN,
                                       std::string(kSignature) + "Close(*): file_fd does not exist!"),
              1u);
    EXPECT_TRUE(isOpen(other)) << "an unlisted descriptor is left alone";
    ::close(other);

    dump.Close(fd);
    EXPECT_FALSE(isOpen(fd));
    EXPECT_TRUE(dump.fds().empty());
    // The first Close removed the entry, so the same number now counts as unknown: the second
    // warning.
    dump.Close(fd);
    EXPECT_EQ(log.countContaining("file_fd does not exist!"), 2u);
}

TEST_F(Dump360BitStreamTest, CloseKeepsTheOrderOfTheOthers) {
    std::vector<int32_t> fds;
    for (int track = 0; track < 4; ++track) {
        int32_t fd = -1;
        ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, track, 1920, 960}, &fd), android::OK);
        fds.push_back(fd);
    }
    dump.Close(fds[1]);
    // The entry is erased in place; moving the last one into the gap would give 0, 3, 2 instead.
    EXPECT_EQ(dump.fds(), (std::vector<int32_t>{fds[0], fds[2], fds[3]}));
    EXPECT_FALSE(isOpen(fds[1]));
    EXPECT_TRUE(isOpen(fds[0]) && isOpen(fds[2]) && isOpen(fds[3]));
}

TEST_F(Dump360BitStreamTest, DuplicateDescriptorIsClosedOnceAndOnlyTheFirstEntryGoes) {
    int32_t first = -1, second = -1, third = -1;
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, 1, 3840, 1920}, &first), android::OK);
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{1, 3, 3840, 1920}, &third), android::OK);
    ::close(first);  // closed behind the object's back: the number comes round again
    ASSERT_EQ(dump.SetUp(Stream360DumpInfo{0, 2, 3840, 1920}, &second), android::OK);
    // open returns the lowest free number. If first was 5 and third 6, closing 5 makes the next
    // open return 5, and the list reads 5, 6, 5.
    ASSERT_EQ(second, first);
    ASSERT_EQ(dump.fds(), (std::vector<int32_t>{first, third, first}));

    dump.Close(first);
    EXPECT_FALSE(isOpen(first));
    // In those numbers 6, 5 remains: one Close takes out one entry, the earliest match.
    EXPECT_EQ(dump.fds(), (std::vector<int32_t>{third, first}));
    EXPECT_TRUE(isOpen(third));
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Dump360BitStreamTest, CloseAllClosesEveryListedFileAndEmptiesTheList) {
    std::vector<int32_t> fds;
    for (int track = 0; track < 3; ++track) {
        int32_t fd = -1;
        // Formats run 0, 1, 0, so track 2 is an h265 file, the name read back below.
        ASSERT_EQ(dump.SetUp(Stream360DumpInfo{track % 2, track, 1920, 960}, &fd), android::OK);
        fds.push_back(fd);
    }
    std::string bytes = "kept";
    EXPECT_EQ(dump.Dump({descriptorOf(bytes)}, fds[2]), android::OK);
    dump.CloseAll();
    EXPECT_TRUE(dump.fds().empty());
    for (int32_t fd : fds) EXPECT_FALSE(isOpen(fd)) << fd;
    EXPECT_EQ(vrtest::readFile(dumpPath("vr_360_track_2_1920x960.h265")), "kept");
    dump.CloseAll();  // nothing left: nothing happens
    dump.Close(fds[0]);
    // The single warning comes from Close on an emptied list; the second CloseAll added none.
    EXPECT_EQ(log.countContaining("file_fd does not exist!"), 1u);
}

}  // namespace
