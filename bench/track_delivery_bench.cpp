// One track delivery (copy, give back, hand on, free) through the preview
// handler to an application callback, against plain memcpy of the same size.
#include <VRCamera.h>

#include <benchmark/benchmark.h>
#include <binder/IServiceManager.h>
#include <qmmf/IRecorderService.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "DeliveryBaseline.h"
#include "NullRecorderService.h"

namespace {

using android::OK;
using android::status_t;
using namespace qmmf::recorder;
using benchsupport::NullRecorderService;

// Calls the preview handler directly on the benchmark's thread with one lent buffer, so the time
// covers the handler and callback without a recorder thread in between.
void BM_PreviewDelivery(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    android::defaultServiceManager()->addService(android::String16(kRecorderServiceName),
                                                 android::sp<android::IBinder>(new NullRecorderService()));
    {
        // The inner block destroys the camera before the service's name is removed below.
        tovrel::camera::VRCamera camera;
        if (camera.startCamera() != OK) {
            state.SkipWithError("the camera did not start");
            return;
        }
        size_t delivered = 0;
        camera.setPreviewCallback([&delivered](qmmf::BufferDescriptor& buffer, qmmf::recorder::MetaData&) {
            // Keeps the compiler from discarding the copy's pointer as unused.
            benchmark::DoNotOptimize(buffer.data);
            delivered += buffer.size;
        });

        std::vector<uint8_t> payload(size, 0x5a);
        qmmf::BufferDescriptor lent{};
        lent.data = payload.data();
        lent.fd = 10;
        lent.buf_id = 1;
        lent.size = static_cast<uint32_t>(size);
        lent.capacity = static_cast<uint32_t>(size);
        // The same lent buffer goes in on every iteration, so filling the payload stays outside
        // the timed loop.
        std::vector<qmmf::BufferDescriptor> buffers{lent};
        std::vector<qmmf::recorder::MetaData> metas(1);

        for (auto _ : state) {
            // Track 2 is the preview track, the one whose copies come from the preview payload
            // pool.
            camera.PreviewBufferCallbackHandler(2, buffers, metas);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
        // Relies on the handler calling back before it returns: 1000 iterations of 4096 bytes must
        // add up to 4096000, and a skipped delivery would otherwise look like a fast one.
        if (delivered != static_cast<size_t>(state.iterations()) * size) state.SkipWithError("lost a delivery");
        camera.stopCamera();
    }
    android::defaultServiceManager()->removeService(android::String16(kRecorderServiceName));
}

// Both benchmarks run at the same two sizes, so each delivery has a plain copy of equal length to
// be compared with.
BENCHMARK(BM_Memcpy)->Arg(kLargeBuffer)->Arg(kSmallBuffer);
BENCHMARK(BM_PreviewDelivery)->Arg(kLargeBuffer)->Arg(kSmallBuffer);

}  // namespace

int main(int argc, char** argv) {
    MemcpyRatioReporter reporter({"BM_PreviewDelivery"}, 1.3);
    return runWithMemcpyRatio(argc, argv, reporter);
}
