#pragma once
// A full disk as a writer sees it: files of this process may not grow past
// a size (SIGXFSZ ignored, so a write past it fails) until lift() or the
// end of the scope.
#include <sys/resource.h>

#include <csignal>

namespace vrtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) : mBytes(bytes) {}
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() {
        if (getrlimit(RLIMIT_FSIZE, &mOld) != 0) return false;
        mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = mOld;
        small.rlim_cur = mBytes;
        mSet = setrlimit(RLIMIT_FSIZE, &small) == 0;
        if (!mSet) std::signal(SIGXFSZ, mOldHandler);
        return mSet;
    }
    void lift() {
        if (!mSet) return;
        setrlimit(RLIMIT_FSIZE, &mOld);
        std::signal(SIGXFSZ, mOldHandler);
        mSet = false;
    }

private:
    const rlim_t mBytes;
    struct rlimit mOld {};
    void (*mOldHandler)(int) = SIG_DFL;
    bool mSet = false;
};

}  // namespace vrtest
