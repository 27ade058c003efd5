#pragma once
// The camera's media folder: the names pictures and recordings are written
// under, what the folder holds, thumbnails, and safe opening of its files.
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vrserver {

enum class MediaType { kImage, kVideo };

struct MediaEntry {
    std::string name;                  // e.g. "IMG_000001.jpg", "VID_000002.mp4"
    MediaType type;
    uint64_t size = 0;
    int64_t mtimeSec = 0;              // seconds since the epoch
    int width = 0, height = 0;         // from the JPEG's frame header / the MP4's video track; 0 if unknown
    bool processed = false;            // false while the camera still writes it
};

class MediaFolder {
public:
    // Creates the folder if missing; null and a message when it cannot be used.
    static std::unique_ptr<MediaFolder> open(const std::string& dir, std::string* error);
    ~MediaFolder();
    MediaFolder(const MediaFolder&) = delete;
    MediaFolder& operator=(const MediaFolder&) = delete;

    const std::string& dir() const;
    // A new name of the camera's pattern, never one that exists or was handed
    // out before (the counter goes on after the highest number in the folder;
    // the file is created empty with O_EXCL). In progress until finish().
    // Empty when no file can be created.
    std::string reserve(MediaType type);
    std::string path(const std::string& name) const;
    void finish(const std::string& name);            // now processed
    std::vector<MediaEntry> list(std::optional<MediaType> only = std::nullopt) const;  // newest first
    std::optional<MediaEntry> find(const std::string& name) const;
    // Only names of the camera's pattern that are regular files in the folder
    // itself (no '/', no '..', no link followed: O_NOFOLLOW, fstat S_ISREG).
    // -1 otherwise. The caller closes the fd.
    int openForRead(const std::string& name, struct stat* st) const;
    bool remove(const std::string& name);
    // A JPEG whose larger side is at most maxSize: a picture's scaled decode,
    // a video's first key frame.
    bool thumbnail(const std::string& name, int maxSize, std::vector<uint8_t>* jpeg) const;
    uint64_t freeBytes() const;
    uint64_t totalBytes() const;

    // Whether `name` is of the camera's pattern, and its type.
    static std::optional<MediaType> typeOfName(const std::string& name);

private:
    MediaFolder(std::string dir, int dirFd, uint64_t nextNumber);
    std::optional<MediaEntry> entryAt(const std::string& name) const;

    std::string mDir;
    int mDirFd = -1;
    mutable std::mutex mLock;
    uint64_t mNext = 1;                        // the next number to try
    std::set<std::string> mInProgress;         // reserved, not yet finished
};

}  // namespace vrserver
