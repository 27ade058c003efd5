// The media folder on real files: names, reservations, listing, safe opening
// and thumbnails of pictures and recordings made with ffmpeg.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "MediaFolder.h"
#include "PreviewTestSupport.h"
#include "TempDir.h"

using namespace servertest;
using vrserver::MediaEntry;
using vrserver::MediaFolder;
using vrserver::MediaType;

namespace {

std::unique_ptr<MediaFolder> openFolder(const std::string& dir) {
    std::string error;
    auto folder = MediaFolder::open(dir, &error);
    EXPECT_NE(folder, nullptr) << error;
    return folder;
}

void ffmpeg(const std::string& args) {
    auto r = vrtest::runCommand("ffmpeg -v error -y " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
}

// A picture or a recording whose left half is red and right half blue.
const char* kHalves = "-f lavfi -i color=c=0xdc1e1e:s=%dx%d:d=1:r=10,"
                      "drawbox=x=iw/2:y=0:w=iw/2:h=ih:color=0x1e1edc:t=fill ";

std::string halves(int w, int h) {
    char buf[256];
    snprintf(buf, sizeof buf, kHalves, w, h);
    return buf;
}

void expectHalvesThumbnail(const std::vector<uint8_t>& jpeg, int w, int h) {
    DecodedJpeg img;
    std::string error;
    ASSERT_TRUE(decodeJpeg(jpeg, &img, &error)) << error;
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    int m = w / 10;
    EXPECT_LT(colourDistance(meanColour(img, m, m, w / 2 - m, h - m), Rgb{220, 30, 30}), 12.0);
    EXPECT_LT(colourDistance(meanColour(img, w / 2 + m, m, w - m, h - m), Rgb{30, 30, 220}), 12.0);
}

void touch(const std::string& path, const std::string& contents = "x") {
    std::ofstream(path, std::ios::binary) << contents;
}

TEST(MediaFolder, OpenCreatesTheFolderOrSaysWhyNot) {
    vrtest::TempDir tmp;
    auto folder = openFolder(tmp.file("a/b/media"));
    ASSERT_NE(folder, nullptr);
    struct stat st;
    EXPECT_EQ(stat(tmp.file("a/b/media").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(folder->dir(), tmp.file("a/b/media"));

    touch(tmp.file("plain"));
    std::string error;
    EXPECT_EQ(MediaFolder::open(tmp.file("plain"), &error), nullptr);
    EXPECT_NE(error.find("plain"), std::string::npos) << error;
    EXPECT_EQ(MediaFolder::open("", &error), nullptr);
}

// Names that are not of the camera's pattern, or that are but are no
// regular file of the folder itself, are refused by every operation.
TEST(MediaFolder, OddNamesAndFilesAreRefusedEverywhere) {
    vrtest::TempDir tmp;
    std::string dir = tmp.makeDir("media");
    std::string outside = tmp.file("secret.jpg");
    ffmpeg(halves(64, 32) + "-frames:v 1 '" + outside + "'");
    touch(dir + "/IMG_000001.jpg", "real");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/IMG_000002.jpg").c_str()), 0);
    ASSERT_EQ(symlink("IMG_000001.jpg", (dir + "/IMG_000003.jpg").c_str()), 0);
    ASSERT_EQ(symlink(tmp.path().c_str(), (dir + "/VID_000004.mp4").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/IMG_000005.jpg").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir + "/VID_000006.mp4").c_str(), 0755), 0);
    touch(dir + "/IMG_0000007.jpg");
    touch(dir + "/img_000008.jpg");
    touch(dir + "/IMG_000009.jpg.part");
    auto folder = openFolder(dir);
    ASSERT_NE(folder, nullptr);

    const std::string refused[] = {
        "", ".", "..", "/", "../secret.jpg", "/etc/passwd", "IMG_000001.jpg/", "./IMG_000001.jpg",
        "../media/IMG_000001.jpg", "media/IMG_000001.jpg", std::string("IMG_000001.jpg\0", 15),
        std::string("IMG_000001.jpg\0/../x", 20), "IMG_000001.JPG", "img_000001.jpg", "IMG_00001.jpg",
        "IMG_0000001.jpg", "IMG_000000.jpg", "IMG_-00001.jpg", "IMG_+00001.jpg", "IMG_00001a.jpg",
        "IMG_000001.mp4", "VID_000001.jpg", " IMG_000001.jpg", "IMG_000001.jpg ", "IMG_000001.jpeg",
        "IMG_0000000001.jpg", "IMG_000009.jpg.part", "IMG_0000007.jpg", "img_000008.jpg",
        "IMG_000002.jpg",   // a link to a file outside
        "IMG_000003.jpg",   // a link to a file inside
        "VID_000004.mp4",   // a link to a folder
        "IMG_000005.jpg",   // a fifo: must not hang either
        "VID_000006.mp4",   // a folder
        "IMG_000010.jpg",   // nothing there
    };
    for (const std::string& name : refused) {
        SCOPED_TRACE("name '" + name + "'");
        struct stat st;
        int fd = folder->openForRead(name, &st);
        EXPECT_EQ(fd, -1);
        if (fd >= 0) ::close(fd);
        EXPECT_FALSE(folder->find(name).has_value());
        std::vector<uint8_t> thumb;
        EXPECT_FALSE(folder->thumbnail(name, 64, &thumb));
        EXPECT_FALSE(folder->remove(name));
    }
    // The only listed file is the real one; the link's target is untouched.
    auto list = folder->list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "IMG_000001.jpg");
    struct stat st;
    EXPECT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(lstat((dir + "/IMG_000002.jpg").c_str(), &st), 0);

    int fd = folder->openForRead("IMG_000001.jpg", &st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(st.st_size, 4);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "real");
    ::close(fd);
}

TEST(MediaFolder, ReserveGoesOnAfterTheHighestNumberAndNeverOverwrites) {
    vrtest::TempDir tmp;
    std::string dir = tmp.makeDir("media");
    touch(dir + "/IMG_000041.jpg", "picture");
    touch(dir + "/VID_000007.mp4", "video");
    touch(dir + "/IMG_999999.txt");  // not of the pattern: no effect on the counter
    auto folder = openFolder(dir);
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->reserve(MediaType::kImage), "IMG_000042.jpg");
    EXPECT_EQ(folder->reserve(MediaType::kVideo), "VID_000043.mp4");
    // A file that turned up behind the folder's back keeps its contents.
    touch(dir + "/IMG_000044.jpg", "someone else's");
    EXPECT_EQ(folder->reserve(MediaType::kImage), "IMG_000045.jpg");
    EXPECT_EQ(vrtest::readFile(dir + "/IMG_000044.jpg"), "someone else's");
    struct stat st;
    ASSERT_EQ(stat((dir + "/IMG_000045.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(folder->path("IMG_000045.jpg"), dir + "/IMG_000045.jpg");

    // Deleting the newest does not hand its number out again.
    EXPECT_TRUE(folder->remove("IMG_000044.jpg"));
    EXPECT_EQ(folder->reserve(MediaType::kImage), "IMG_000046.jpg");
    // Reopened, the folder goes on after what it holds.
    auto again = openFolder(dir);
    EXPECT_EQ(again->reserve(MediaType::kVideo), "VID_000047.mp4");
    EXPECT_EQ(vrtest::readFile(dir + "/IMG_000041.jpg"), "picture");
}

// Threads reserving at once: every number once, every file created; and two
// folders on the same directory at once: every name once.
TEST(MediaFolder, ConcurrentReservationsAreUnique) {
    struct Case {
        int folders;
        bool numbersUnique;
    };
    for (Case c : {Case{1, true}, Case{2, false}}) {
        SCOPED_TRACE(std::to_string(c.folders) + " folder objects");
        vrtest::TempDir tmp;
        std::string dir = tmp.makeDir("media");
        touch(dir + "/VID_000010.mp4", "v");
        std::vector<std::unique_ptr<MediaFolder>> folders;
        for (int i = 0; i < c.folders; ++i) folders.push_back(openFolder(dir));
        std::vector<std::vector<std::string>> got(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                MediaFolder& f = *folders[static_cast<size_t>(t % c.folders)];
                for (int i = 0; i < 40; ++i)
                    got[t].push_back(f.reserve(i % 3 ? MediaType::kImage : MediaType::kVideo));
            });
        }
        // Listing and finishing at the same time, as the server does.
        std::atomic<bool> reserving{true};
        std::thread lister([&] {
            while (reserving.load()) {
                for (const MediaEntry& e : folders[0]->list()) folders[0]->finish(e.name);
            }
        });
        for (auto& t : threads) t.join();
        reserving = false;
        lister.join();
        std::set<std::string> names;
        std::set<uint64_t> numbers;
        for (auto& list : got) {
            for (auto& n : list) {
                ASSERT_FALSE(n.empty());
                names.insert(n);
                numbers.insert(std::stoull(n.substr(4, 6)));
                EXPECT_EQ(access((dir + "/" + n).c_str(), F_OK), 0) << n;
            }
        }
        EXPECT_EQ(names.size(), 320u);
        if (c.numbersUnique) {
            EXPECT_EQ(numbers.size(), 320u);
        }
        EXPECT_GT(*numbers.begin(), 10u);
        // A picture and a recording of the same number are both listed.
        EXPECT_EQ(folders[0]->list().size(), 321u);
    }
}

TEST(MediaFolder, ListsNewestFirstWithSizesPictureSizesAndState) {
    vrtest::TempDir tmp;
    std::string dir = tmp.makeDir("media");
    ffmpeg(halves(640, 320) + "-frames:v 1 '" + dir + "/IMG_000001.jpg'");
    ffmpeg(halves(320, 160) + "-c:v libx264 -pix_fmt yuv420p '" + dir + "/VID_000002.mp4'");
    touch(dir + "/IMG_000003.jpg", "");  // empty: a name a run never wrote
    auto folder = openFolder(dir);
    ASSERT_NE(folder, nullptr);
    std::string reserved = folder->reserve(MediaType::kVideo);
    ASSERT_EQ(reserved, "VID_000004.mp4");

    auto list = folder->list();
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"VID_000004.mp4", "IMG_000003.jpg", "VID_000002.mp4", "IMG_000001.jpg"}));
    for (auto& e : list) {
        struct stat st;
        ASSERT_EQ(stat((dir + "/" + e.name).c_str(), &st), 0);
        EXPECT_EQ(e.size, static_cast<uint64_t>(st.st_size)) << e.name;
        EXPECT_EQ(e.mtimeSec, st.st_mtim.tv_sec) << e.name;
    }
    EXPECT_FALSE(list[0].processed);  // being written
    EXPECT_FALSE(list[1].processed);  // empty, not ours
    EXPECT_TRUE(list[2].processed);
    EXPECT_TRUE(list[3].processed);
    EXPECT_EQ(list[2].type, MediaType::kVideo);
    EXPECT_EQ(list[2].width, 320);
    EXPECT_EQ(list[2].height, 160);
    EXPECT_EQ(list[3].type, MediaType::kImage);
    EXPECT_EQ(list[3].width, 640);
    EXPECT_EQ(list[3].height, 320);
    EXPECT_EQ(list[0].width, 0);

    auto videos = folder->list(MediaType::kVideo);
    ASSERT_EQ(videos.size(), 2u);
    EXPECT_EQ(videos[0].name, "VID_000004.mp4");
    EXPECT_EQ(folder->list(MediaType::kImage).size(), 2u);

    // Written and finished: processed, with its size.
    ffmpeg(halves(256, 128) + "-c:v libx264 -pix_fmt yuv420p -f mp4 '" + dir + "/" + reserved + "'");
    EXPECT_FALSE(folder->find(reserved)->processed);
    folder->finish(reserved);
    auto e = folder->find(reserved);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->processed);
    EXPECT_EQ(e->width, 256);
    EXPECT_EQ(e->height, 128);

    // While being written it cannot be removed; once done it can.
    std::string next = folder->reserve(MediaType::kImage);
    EXPECT_FALSE(folder->remove(next));
    folder->finish(next);
    EXPECT_TRUE(folder->remove(next));
    EXPECT_FALSE(folder->find(next).has_value());
}

// The video track's size wherever the file keeps its moov: at the end, at
// the front, or in a fragmented file.
TEST(MediaFolder, VideoSizeOfEveryMp4Layout) {
    vrtest::TempDir tmp;
    std::string dir = tmp.makeDir("media");
    struct Case {
        const char* flags;
        int w, h;
    };
    const Case cases[] = {
        {"", 320, 160},
        {"-movflags +faststart", 176, 144},
        {"-movflags frag_keyframe+empty_moov", 256, 128},
        {"-c:v libx265 -tag:v hvc1 -x265-params log-level=error", 192, 96},
    };
    int n = 1;
    for (const Case& c : cases) {
        char name[32];
        snprintf(name, sizeof name, "VID_%06d.mp4", n++);
        ffmpeg(halves(c.w, c.h) + "-pix_fmt yuv420p " +
               (std::string(c.flags).find("libx265") == std::string::npos ? "-c:v libx264 " : "") + c.flags + " '" +
               dir + "/" + name + "'");
    }
    auto folder = openFolder(dir);
    n = 1;
    for (const Case& c : cases) {
        char name[32];
        snprintf(name, sizeof name, "VID_%06d.mp4", n++);
        SCOPED_TRACE(c.flags);
        auto e = folder->find(name);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->width, c.w);
        EXPECT_EQ(e->height, c.h);
    }
}

TEST(MediaFolder, ThumbnailsOfAPictureAndARecording) {
    vrtest::TempDir tmp;
    std::string dir = tmp.makeDir("media");
    ffmpeg(halves(2000, 1000) + "-frames:v 1 -q:v 2 '" + dir + "/IMG_000001.jpg'");
    ffmpeg(halves(640, 320) + "-c:v libx264 -pix_fmt yuv420p '" + dir + "/VID_000002.mp4'");
    ffmpeg(halves(500, 1000) + "-frames:v 1 '" + dir + "/IMG_000003.jpg'");
    auto folder = openFolder(dir);
    ASSERT_NE(folder, nullptr);

    struct Case {
        const char* name;
        int maxSize;
        int w, h;
    };
    const Case cases[] = {
        {"IMG_000001.jpg", 256, 256, 128},   // 1/4 decode, then scaled
        {"IMG_000001.jpg", 250, 250, 125},   // 1/4 decode, then scaled
        {"IMG_000001.jpg", 1000, 1000, 500}, // whole decode, then scaled
        {"IMG_000001.jpg", 500, 500, 250},   // 1/4 decode alone
        {"IMG_000001.jpg", 120, 120, 60},    // 1/8 decode, then scaled
        {"IMG_000001.jpg", 4000, 2000, 1000},  // never larger than the picture
        {"IMG_000003.jpg", 100, 50, 100},    // portrait: the height is the larger side
        {"VID_000002.mp4", 256, 256, 128},
        {"VID_000002.mp4", 1024, 640, 320},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.maxSize));
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(folder->thumbnail(c.name, c.maxSize, &jpeg));
        expectHalvesThumbnail(jpeg, c.w, c.h);
    }
    // What exiftool makes of one.
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(folder->thumbnail("VID_000002.mp4", 200, &jpeg));
    std::string file = tmp.file("thumb.jpg");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                static_cast<std::streamsize>(jpeg.size()));
    auto exif = vrtest::runCommand("exiftool -s3 -FileType -ImageWidth -ImageHeight '" + file + "'");
    EXPECT_EQ(exif.output, "JPEG\n200\n100\n");

    // Files that are no picture or recording give none, and no crash.
    touch(dir + "/IMG_000010.jpg", "not a jpeg at all");
    touch(dir + "/VID_000011.mp4", std::string(5000, '\x01'));
    std::string truncated = vrtest::readFile(dir + "/IMG_000001.jpg").substr(0, 3000);
    touch(dir + "/IMG_000012.jpg", truncated);
    for (const char* name : {"IMG_000010.jpg", "VID_000011.mp4"}) {
        EXPECT_FALSE(folder->thumbnail(name, 128, &jpeg)) << name;
        EXPECT_EQ(folder->find(name)->width, 0) << name;
    }
    EXPECT_FALSE(folder->thumbnail("IMG_000001.jpg", 0, &jpeg));
    folder->thumbnail("IMG_000012.jpg", 128, &jpeg);  // whatever it makes of it, safely
    EXPECT_EQ(folder->find("IMG_000012.jpg")->width, 2000);
}

TEST(MediaFolder, SpaceIsTheFileSystemsOwn) {
    vrtest::TempDir tmp;
    auto folder = openFolder(tmp.path());
    ASSERT_NE(folder, nullptr);
    auto df = vrtest::runCommand("df -B1 --output=size '" + tmp.path() + "' | tail -1");
    ASSERT_EQ(df.exitCode, 0);
    EXPECT_EQ(folder->totalBytes(), std::stoull(df.output));
    EXPECT_GT(folder->freeBytes(), 0u);
    EXPECT_LE(folder->freeBytes(), folder->totalBytes());
}

}  // namespace
