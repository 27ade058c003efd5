#include "MediaFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "MediaNames.h"
#include "MediaProbe.h"
#include "Thumbnail.h"

namespace vrserver {

namespace {

constexpr int kThumbnailQuality = 80;

bool makeDirs(const std::string& dir) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        partial = dir.substr(0, at);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// The names of the folder that are of the camera's pattern, by number (a
// picture and a recording may share one when made by others).
using NameSet = std::set<std::pair<uint64_t, std::string>>;
NameSet patternNames(int dirFd) {
    NameSet names;
    int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return names;
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        return names;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (auto parsed = parseMediaName(name)) names.emplace(parsed->number, std::move(name));
    }
    closedir(d);
    return names;
}

bool exists(int dirFd, const std::string& name) {
    struct stat st;
    return fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

MediaFolder::MediaFolder(std::string dir, int dirFd, uint64_t nextNumber)
    : mDir(std::move(dir)), mDirFd(dirFd), mNext(nextNumber) {}

MediaFolder::~MediaFolder() {
    if (mDirFd >= 0) ::close(mDirFd);
}

std::unique_ptr<MediaFolder> MediaFolder::open(const std::string& dir, std::string* error) {
    auto fail = [&](const std::string& what) -> std::unique_ptr<MediaFolder> {
        if (error) *error = "media folder " + dir + ": " + what + ": " + strerror(errno);
        return nullptr;
    };
    if (dir.empty()) {
        errno = EINVAL;
        return fail("no path");
    }
    if (!makeDirs(dir)) return fail("cannot create it");
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open it");
    if (faccessat(fd, ".", W_OK | X_OK, 0) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return fail("cannot write in it");
    }
    auto names = patternNames(fd);
    uint64_t next = names.empty() ? 1 : names.rbegin()->first + 1;
    return std::unique_ptr<MediaFolder>(new MediaFolder(dir, fd, next));
}

const std::string& MediaFolder::dir() const { return mDir; }

std::optional<MediaType> MediaFolder::typeOfName(const std::string& name) {
    auto parsed = parseMediaName(name);
    if (!parsed) return std::nullopt;
    return parsed->type;
}

std::string MediaFolder::reserve(MediaType type) {
    std::lock_guard<std::mutex> g(mLock);
    // O_EXCL settles it against files that appeared since the folder was read
    // (another program, another MediaFolder on the same folder).
    for (int tries = 0; tries < 100000 && mNext <= kMaxMediaNumber; ++tries) {
        uint64_t number = mNext++;
        // One number per file: not one a file of the other type has.
        MediaType other = type == MediaType::kImage ? MediaType::kVideo : MediaType::kImage;
        if (exists(mDirFd, mediaName(other, number))) continue;
        std::string name = mediaName(type, number);
        int fd = openat(mDirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            mInProgress.insert(name);
            return name;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

std::string MediaFolder::path(const std::string& name) const { return mDir + "/" + name; }

void MediaFolder::finish(const std::string& name) {
    std::lock_guard<std::mutex> g(mLock);
    mInProgress.erase(name);
}

std::optional<MediaEntry> MediaFolder::entryAt(const std::string& name) const {
    auto parsed = parseMediaName(name);
    if (!parsed) return std::nullopt;
    struct stat st;
    int fd = openForRead(name, &st);
    if (fd < 0) return std::nullopt;
    MediaEntry e;
    e.name = name;
    e.type = parsed->type;
    e.size = static_cast<uint64_t>(st.st_size);
    e.mtimeSec = st.st_mtim.tv_sec;
    PictureSize size = e.type == MediaType::kImage ? jpegSize(fd, e.size) : mp4VideoSize(fd, e.size);
    ::close(fd);
    e.width = size.width;
    e.height = size.height;
    {
        std::lock_guard<std::mutex> g(mLock);
        // Reserved and not finished: still being written. A file this server
        // did not reserve is done, unless it is empty (a name reserved by a
        // run that never wrote it).
        e.processed = mInProgress.count(name) == 0 && e.size > 0;
    }
    return e;
}

std::vector<MediaEntry> MediaFolder::list(std::optional<MediaType> only) const {
    std::vector<MediaEntry> entries;
    auto names = patternNames(mDirFd);
    // Newest first: the counter gives the order the camera made them in.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (only && typeOfName(it->second) != only) continue;
        if (auto e = entryAt(it->second)) entries.push_back(std::move(*e));
    }
    return entries;
}

std::optional<MediaEntry> MediaFolder::find(const std::string& name) const { return entryAt(name); }

int MediaFolder::openForRead(const std::string& name, struct stat* st) const {
    if (!parseMediaName(name)) return -1;
    // O_NONBLOCK: a fifo of that name must not hang the open; O_NOFOLLOW: no link.
    int fd = openat(mDirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat local;
    struct stat* s = st ? st : &local;
    if (fstat(fd, s) != 0 || !S_ISREG(s->st_mode)) {
        ::close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

bool MediaFolder::remove(const std::string& name) {
    if (!parseMediaName(name)) return false;
    std::lock_guard<std::mutex> g(mLock);
    // What the camera still writes stays; its writer would go on into a
    // file nobody can see.
    if (mInProgress.count(name)) return false;
    struct stat st;
    if (fstatat(mDirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    return unlinkat(mDirFd, name.c_str(), 0) == 0;
}

bool MediaFolder::thumbnail(const std::string& name, int maxSize, std::vector<uint8_t>* jpeg) const {
    auto parsed = parseMediaName(name);
    if (!parsed || !jpeg || maxSize <= 0) return false;
    struct stat st;
    int fd = openForRead(name, &st);
    if (fd < 0) return false;
    bool ok = parsed->type == MediaType::kImage
                  ? jpegThumbnail(fd, static_cast<uint64_t>(st.st_size), maxSize, kThumbnailQuality, jpeg)
                  : mp4Thumbnail(fd, maxSize, kThumbnailQuality, jpeg);
    ::close(fd);
    return ok;
}

uint64_t MediaFolder::freeBytes() const {
    struct statvfs vfs;
    if (fstatvfs(mDirFd, &vfs) != 0) return 0;
    return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

uint64_t MediaFolder::totalBytes() const {
    struct statvfs vfs;
    if (fstatvfs(mDirFd, &vfs) != 0) return 0;
    return static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
}

}  // namespace vrserver
