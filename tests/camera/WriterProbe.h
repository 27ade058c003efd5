#pragma once
// An MP4 writer that keeps the start parameters it was given, counts its
// stops and can answer its stops with a scripted failure.
#include <media/stagefright/MPEG4Writer.h>
#include <media/stagefright/MetaData.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CameraTestPeer.h"

namespace vrtest {

struct WriterLog {
    std::mutex lock;
    std::vector<int32_t> projections;  // kKeyVrProjection of each start, -1 when absent
    std::vector<int64_t> startTimes;   // kKeyTime of each start
    std::atomic<int> stops{0};
    android::status_t stopStatus = android::OK;  // what each stop answers, unless OK
};

class ProbeWriter : public android::MPEG4Writer {
public:
    ProbeWriter(int fd, std::shared_ptr<WriterLog> log) : MPEG4Writer(fd), mLog(std::move(log)) {}

    android::status_t start(android::MetaData* params) override {
        int32_t projection = -1;
        int64_t time = -1;
        if (params) {
            params->findInt32(android::kKeyVrProjection, &projection);
            params->findInt64(android::kKeyTime, &time);
        }
        {
            std::lock_guard<std::mutex> l(mLog->lock);
            mLog->projections.push_back(projection);
            mLog->startTimes.push_back(time);
        }
        return MPEG4Writer::start(params);
    }
    android::status_t stop() override {
        ++mLog->stops;
        const android::status_t ret = MPEG4Writer::stop();
        std::lock_guard<std::mutex> l(mLog->lock);
        return mLog->stopStatus != android::OK ? mLog->stopStatus : ret;
    }

private:
    std::shared_ptr<WriterLog> mLog;
};

// Puts probe writers into every recording of the camera behind `peer`.
inline std::shared_ptr<WriterLog> probeWriters(tovrel::camera::VRCameraTestPeer& peer) {
    auto log = std::make_shared<WriterLog>();
    peer.setWriterFactory([log](int fd) { return android::sp<android::MPEG4Writer>(new ProbeWriter(fd, log)); });
    return log;
}

}  // namespace vrtest
