// The message looper's handler registrations: an unregistered handler gets no
// message any more, also none posted before, and may be registered again.
#include <gtest/gtest.h>
#include <media/stagefright/foundation/AHandler.h>
#include <media/stagefright/foundation/ALooper.h>
#include <media/stagefright/foundation/AMessage.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using android::AMessage;
using android::sp;

// Keeps the `what` of every message it receives.
class Receiver : public android::AHandler {
public:
    std::vector<uint32_t> seen() {
        std::lock_guard<std::mutex> l(mLock);
        return mSeen;
    }
    bool waitForCount(size_t n) {
        std::unique_lock<std::mutex> l(mLock);
        return mCond.wait_for(l, std::chrono::seconds(5), [&] { return mSeen.size() >= n; });
    }

protected:
    void onMessageReceived(const sp<AMessage>& msg) override {
        std::lock_guard<std::mutex> l(mLock);
        mSeen.push_back(msg->what());
        mCond.notify_all();
    }

private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::vector<uint32_t> mSeen;
};

void post(uint32_t what, const sp<Receiver>& to, int64_t delayUs = 0) {
    sp<AMessage> msg = new AMessage(what, to);
    EXPECT_EQ(msg->post(delayUs), android::OK);
}

TEST(ALooperTest, AnUnregisteredHandlerGetsNothingMoreAndMayBeRegisteredAgain) {
    sp<android::ALooper> looper = new android::ALooper();
    ASSERT_EQ(looper->start(), android::OK);
    sp<Receiver> handler = new Receiver();
    sp<Receiver> witness = new Receiver();
    const android::handler_id id = looper->registerHandler(handler);
    ASSERT_GT(id, 0);
    ASSERT_GT(looper->registerHandler(witness), 0);
    EXPECT_EQ(looper->registerHandler(handler), android::INVALID_OPERATION);  // once at a time

    post(1, handler);
    ASSERT_TRUE(handler->waitForCount(1));
    post(2, handler, 20000);  // still queued when the handler goes
    looper->unregisterHandler(id);
    post(3, handler);
    // Due after both: once the witness has its message, neither reached the handler.
    post(9, witness, 40000);
    ASSERT_TRUE(witness->waitForCount(1));
    EXPECT_EQ(handler->seen(), std::vector<uint32_t>{1});

    const android::handler_id again = looper->registerHandler(handler);
    EXPECT_GT(again, 0);
    EXPECT_NE(again, id);
    post(4, handler);
    ASSERT_TRUE(handler->waitForCount(2));
    EXPECT_EQ(handler->seen(), (std::vector<uint32_t>{1, 4}));
    looper->unregisterHandler(12345);  // an id never handed out changes nothing
    looper->stop();
}

}  // namespace
