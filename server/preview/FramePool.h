#pragma once
// Published preview frames come back here when their last holder lets go, so
// that their JPEG buffers are reused instead of allocated for every picture.
#include <memory>
#include <mutex>
#include <vector>

#include "LivePreview.h"

namespace vrserver {

class FramePool : public std::enable_shared_from_this<FramePool> {
public:
    explicit FramePool(size_t keep) : mKeep(keep) {}
    // A frame to fill; it returns to the pool (or is freed) when released.
    std::shared_ptr<PreviewFrame> take();

private:
    void giveBack(PreviewFrame* frame);

    size_t mKeep;
    std::mutex mLock;
    std::vector<std::unique_ptr<PreviewFrame>> mFree;
};

}  // namespace vrserver
