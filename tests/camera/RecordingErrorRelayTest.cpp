// The relay between a recording's writer and the camera object: one report
// per recording, none once closed, and closing waits for a report in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <media/stagefright/MediaErrors.h>

#include "BoundedWait.h"
#include "RecordingErrorRelay.h"

namespace vrtest {
namespace {

using tovrel::camera::RecordingErrorRelay;

TEST(RecordingErrorRelayTest, TellsTheOwnerOnceAndNothingAfterClosing) {
    std::atomic<int> told{0};
    android::status_t seen = android::OK;
    RecordingErrorRelay relay([&](android::status_t err) {
        seen = err;
        ++told;
    });
    relay.report(android::ERROR_IO);
    relay.report(android::BAD_VALUE);
    EXPECT_EQ(told, 1);
    EXPECT_EQ(seen, android::ERROR_IO);

    RecordingErrorRelay closed([&](android::status_t) { ++told; });
    closed.close();
    closed.report(android::ERROR_IO);
    EXPECT_EQ(told, 1);
}

TEST(RecordingErrorRelayTest, ClosingWaitsForAReportInFlight) {
    std::promise<void> entered, release;
    std::atomic<bool> finished{false};
    RecordingErrorRelay relay([&](android::status_t) {
        entered.set_value();
        release.get_future().wait();
        finished = true;
    });
    std::thread writer([&] { relay.report(android::ERROR_IO); });
    entered.get_future().wait();
    std::future<void> closing = std::async(std::launch::async, [&] { relay.close(); });
    EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    closing.get();
    EXPECT_TRUE(finished);
    writer.join();
}

TEST(RecordingErrorRelayTest, AnOwnerThatClosesTheRelayFromItsReportDoesNotWaitForItself) {
    // As an owner does that goes away on hearing of the failure.
    std::atomic<int> told{0};
    RecordingErrorRelay* self = nullptr;
    RecordingErrorRelay relay([&](android::status_t) {
        ++told;
        self->close();
    });
    self = &relay;
    mustReturnWithin(std::chrono::seconds(5), "a report whose owner closes the relay",
                     [&] { relay.report(android::ERROR_IO); });
    EXPECT_EQ(told, 1);
    // Closed: a close from another thread returns at once, and nothing more is told.
    mustReturnWithin(std::chrono::seconds(5), "closing a closed relay", [&] { relay.close(); });
    relay.report(android::ERROR_IO);
    EXPECT_EQ(told, 1);
}

}  // namespace
}  // namespace vrtest
