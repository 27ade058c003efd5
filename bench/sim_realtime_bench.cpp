// The simulated device at 4K: a 3840x1920 30 fps H.264 track at 45 Mbit/s
// with its 640x320 preview track, run for a few seconds through the recorder
// client. Reports the frames each track kept against the frames its sensor
// offered (the device's own drop counter), the frame rate delivered and the
// process CPU per second. Run it under `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>

#include <camera/CameraMetadata.h>
#include <qmmf/Recorder.h>
#include <sim/SimDevice.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace qmmf::recorder;

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

VideoTrackCreateParam track(uint32_t camera, uint32_t width, uint32_t height, uint32_t bitrate) {
    VideoTrackCreateParam p{};
    p.camera_id = camera;
    p.width = width;
    p.height = height;
    p.frame_rate = 30.0f;
    p.format = qmmf::VideoFormat::kAVC;
    p.codec_param.idr_interval = 1;
    p.codec_param.bitrate = bitrate;
    return p;
}

void BM_SimDevice4k30WithPreview(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        vrsim::SimDevice device;
        if (device.install() != android::OK) {
            state.SkipWithError("cannot install the simulated device");
            return;
        }
        Recorder rec;
        rec.Connect(RecorderCb{});
        uint32_t camera = 0, session = 0;
        rec.CreateMultiCamera({0, 1}, &camera);
        rec.ConfigureMultiCamera(camera, MultiCameraConfigType::kPanoramaStitch, nullptr, 0);
        rec.StartCamera(camera, CameraStartParam{}, [](uint32_t, const android::CameraMetadata&) {});
        rec.CreateSession(SessionCb{}, &session);
        TrackCb cb;
        cb.data_cb = [&rec, session](uint32_t id, std::vector<qmmf::BufferDescriptor> buffers,
                                     std::vector<MetaData>) { rec.ReturnTrackBuffer(session, id, buffers); };
        cb.event_cb = [](uint32_t, EventType, void*, size_t) {};
        rec.CreateVideoTrack(session, 1, track(camera, 3840, 1920, 45000000), cb);
        rec.CreateVideoTrack(session, 2, track(camera, 640, 320, 2000000), cb);
        const double cpu0 = cpuSeconds();
        rec.StartSession(session);
        std::this_thread::sleep_for(seconds);
        rec.StopSession(session, false);
        const double cpu = cpuSeconds() - cpu0;
        vrsim::TrackStats main, preview;
        device.recorder()->trackStats(session, 1, &main);
        device.recorder()->trackStats(session, 2, &preview);
        const double frames = static_cast<double>(main.buffersDelivered) - 1;  // less the configuration
        state.counters["fps_4k"] = frames / static_cast<double>(seconds.count());
        state.counters["kept_4k"] = frames / (frames + static_cast<double>(main.framesDropped));
        state.counters["dropped_4k"] = static_cast<double>(main.framesDropped);
        state.counters["dropped_preview"] = static_cast<double>(preview.framesDropped);
        state.counters["cores_busy"] = cpu / static_cast<double>(seconds.count());
        rec.DeleteVideoTrack(session, 2);
        rec.DeleteVideoTrack(session, 1);
        rec.DeleteSession(session);
        rec.StopCamera(camera);
        rec.Disconnect();
        rec.StopCallbacks();
    }
}
BENCHMARK(BM_SimDevice4k30WithPreview)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
