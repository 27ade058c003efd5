// Viewers of the live preview: their count and the owner's listener, and
// viewers of different speeds on other threads while buffers keep coming.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "LivePreview.h"
#include "PreviewTestSupport.h"

using namespace servertest;
using vrserver::LivePreview;

namespace {

struct Recorder {
    std::mutex lock;
    std::vector<int> calls;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    std::function<void(int)> listener(LivePreview* preview = nullptr) {
        return [this, preview](int n) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            // The listener may ask the preview again: no lock of it is held.
            if (preview) (void)preview->viewers();
            {
                std::lock_guard<std::mutex> g(lock);
                calls.push_back(n);
            }
            inside.fetch_sub(1);
        };
    }
};

TEST(PreviewViewers, TheListenerHearsEveryCountOutsideTheLocks) {
    LivePreview preview;
    Recorder rec;
    preview.setViewerListener(rec.listener(&preview));
    EXPECT_EQ(preview.viewers(), 0);
    {
        auto a = preview.addViewer();
        EXPECT_EQ(preview.viewers(), 1);
        {
            auto b = preview.addViewer();
            EXPECT_EQ(preview.viewers(), 2);
        }
        EXPECT_EQ(preview.viewers(), 1);
    }
    EXPECT_EQ(preview.viewers(), 0);
    EXPECT_EQ(rec.calls, (std::vector<int>{1, 2, 1, 0}));
}

// A listener that itself adds a viewer (as an owner starting a session on
// 0 -> 1 might) neither deadlocks nor loses the count.
TEST(PreviewViewers, AListenerMayAddAndDropViewersItself) {
    LivePreview preview;
    std::vector<int> calls;
    std::unique_ptr<LivePreview::Viewer> own;
    preview.setViewerListener([&](int n) {
        calls.push_back(n);
        if (n == 1 && !own) own = preview.addViewer();
    });
    auto v = preview.addViewer();
    EXPECT_EQ(preview.viewers(), 2);
    v.reset();
    own.reset();
    EXPECT_EQ(preview.viewers(), 0);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), 1);
    EXPECT_EQ(calls.back(), 0);
}

// A viewer kept past the preview's end lets go of it safely.
TEST(PreviewViewers, AViewerMayOutliveThePreview) {
    std::unique_ptr<LivePreview::Viewer> v;
    int last = -1;
    {
        LivePreview preview;
        preview.setViewerListener([&](int n) { last = n; });
        v = preview.addViewer();
        EXPECT_EQ(last, 1);
    }
    v.reset();
    EXPECT_EQ(last, 1);  // the owner is gone; it is not called any more
}

// Many threads adding and dropping viewers: the listener is never run twice
// at once, and the last count it hears is the true one.
TEST(PreviewViewers, ConcurrentViewersEndOnTheTrueCount) {
    LivePreview preview;
    Recorder rec;
    preview.setViewerListener(rec.listener(&preview));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                auto a = preview.addViewer();
                auto b = preview.addViewer();
                a.reset();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(preview.viewers(), 0);
    EXPECT_FALSE(rec.overlapped.load());
    std::lock_guard<std::mutex> g(rec.lock);
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(rec.calls.back(), 0);
    for (int n : rec.calls) {
        EXPECT_GE(n, 0);
        EXPECT_LE(n, 12);
    }
}

// A slow viewer gets fewer frames, always newer ones; a fast one on the same
// preview is not held back by it, and neither holds back the pushes.
TEST(PreviewViewers, ASlowViewerSkipsFramesWithoutHoldingAnyoneBack) {
    StreamRecipe recipe;
    recipe.frames = 90;
    recipe.gop = 15;
    auto units = encodeStream(recipe);
    LivePreview preview;

    std::atomic<bool> done{false};
    struct Seen {
        std::vector<uint64_t> seqs;  // read once the viewer's thread is done
        std::atomic<uint64_t> last{0};
    };
    auto watch = [&](Seen* seen, int pauseMs) {
        auto viewer = preview.addViewer();
        uint64_t seq = 0;
        while (!done.load()) {
            auto f = preview.waitFrame(seq, 50);
            if (!f) continue;
            EXPECT_GT(f->seq, seq);
            seq = f->seq;
            seen->seqs.push_back(seq);
            seen->last = seq;
            if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    };
    Seen fast, slow;
    std::thread fastThread(watch, &fast, 0);
    std::thread slowThread(watch, &slow, 40);
    for (const auto& u : units) {
        preview.pushEncoded(u.data.data(), u.data.size(), u.ptsUs, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Once the last frame is out and both viewers have it, stop watching.
    uint64_t lastSeq = 0;
    for (int i = 0; i < 1000; ++i) {
        auto f = preview.latest();
        if (f && f->timestampUs == units.back().ptsUs) lastSeq = f->seq;
        if (lastSeq && fast.last == lastSeq && slow.last == lastSeq) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    done = true;
    fastThread.join();
    slowThread.join();

    ASSERT_GT(lastSeq, 0u);
    EXPECT_EQ(preview.stats().buffersIn, 90u);
    ASSERT_FALSE(fast.seqs.empty());
    ASSERT_FALSE(slow.seqs.empty());
    EXPECT_EQ(fast.seqs.back(), lastSeq);
    EXPECT_EQ(slow.seqs.back(), lastSeq);
    EXPECT_LT(slow.seqs.size(), fast.seqs.size());
    // The slow one missed frames (gaps in the sequence), the fast one saw more.
    EXPECT_LT(slow.seqs.size(), static_cast<size_t>(lastSeq));
}

}  // namespace
