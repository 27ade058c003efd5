// `vrcam serve` under load: a 3840x1920 recording alone, then the same with
// 8 clients polling /osc/state and 2 watching the live preview. Prints the
// state answers' p50/p99/max, the viewers' frame rates, and each recording's
// frames as decoded against its duration at 30 fps, side by side.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "DecodedVideo.h"
#include "ServerBenchProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Recording {
    double frames = 0, duration = 0;
};

bool ok(const std::string& answer) { return answer.find("\"error\"") == std::string::npos; }

Recording record(serverbench::ServeProcess& serve, double seconds, const std::string& mediaDir) {
    CURL* c = curl_easy_init();
    const std::string started = serverbench::post(c, serve.url("/osc/commands/execute"), R"({"name":"camera.startCapture"})");
    if (!ok(started)) {
        std::fprintf(stderr, "server_load_bench: startCapture: %s\n", started.c_str());
        std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const std::string stopped = serverbench::post(c, serve.url("/osc/commands/execute"), R"({"name":"camera.stopCapture"})");
    curl_easy_cleanup(c);
    const size_t at = stopped.find("VID_");
    if (at == std::string::npos) {
        std::fprintf(stderr, "server_load_bench: stopCapture: %s\n", stopped.c_str());
        std::exit(1);
    }
    const vrtest::DecodedVideo d = vrtest::decodedVideo(mediaDir + "/" + stopped.substr(at, 14));
    return {d.frames, d.durationSec};
}

size_t countParts(char* data, size_t size, size_t n, void* counter) {
    const std::string chunk(data, size * n);
    for (size_t p = chunk.find("X-Frame-Seq:"); p != std::string::npos; p = chunk.find("X-Frame-Seq:", p + 1))
        ++*static_cast<uint64_t*>(counter);
    return size * n;
}

void report(const char* what, const Recording& r) {
    const double expected = r.duration * 30;
    std::printf("%s: %.0f frames decoded in %.2f s (%.1f fps; %.0f of %.0f expected at 30 fps missing)\n", what,
                r.frames, r.duration, r.frames / r.duration, std::max(0.0, expected - r.frames), expected);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    char tmpl[] = "/tmp/server_load_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    curl_global_init(CURL_GLOBAL_ALL);
    serverbench::ServeProcess serve(dir);
    if (!serve.start()) {
        std::fprintf(stderr, "server_load_bench: vrcam serve did not start\n");
        return 1;
    }
    CURL* c = curl_easy_init();
    const std::string set = serverbench::post(
        c, serve.url("/osc/commands/execute"),
        R"({"name":"camera.setOptions","parameters":{"options":{"captureMode":"video",)"
        R"("fileFormat":{"type":"mp4","width":3840,"height":1920},"previewFormat":{"width":1024,"height":512,"framerate":30}}}})");
    curl_easy_cleanup(c);
    if (!ok(set)) {
        std::fprintf(stderr, "server_load_bench: setOptions: %s\n", set.c_str());
        return 1;
    }
    const Recording alone = record(serve, seconds, dir + "/media");

    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<double> answersMs;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            CURL* h = curl_easy_init();
            std::vector<double> mine;
            while (running) {
                const auto at = Clock::now();
                const std::string s = serverbench::post(h, serve.url("/osc/state"), "");
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
                if (s.find("fingerprint") == std::string::npos) std::fprintf(stderr, "state: %s\n", s.c_str());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            curl_easy_cleanup(h);
            std::lock_guard<std::mutex> l(lock);
            answersMs.insert(answersMs.end(), mine.begin(), mine.end());
        });
    }
    uint64_t parts[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        clients.emplace_back([&, i] {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, serve.url("/preview.mjpeg").c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &countParts);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &parts[i]);
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(seconds * 1000 + 1500));
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_perform(h);
            curl_easy_cleanup(h);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Recording loaded = record(serve, seconds, dir + "/media");
    running = false;
    for (auto& t : clients) t.join();
    serve.stop();
    std::filesystem::remove_all(dir);

    std::sort(answersMs.begin(), answersMs.end());
    auto pct = [&](double p) { return answersMs[std::min(answersMs.size() - 1, static_cast<size_t>(p * answersMs.size()))]; };
    report("3840x1920 recording alone", alone);
    report("with 8 state pollers and 2 viewers", loaded);
    std::printf("/osc/state: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms (p99 <= 10 ms wanted)\n",
                answersMs.size(), pct(0.5), pct(0.99), answersMs.back());
    std::printf("preview viewers: %.1f and %.1f frames/s\n", parts[0] / (seconds + 1.5), parts[1] / (seconds + 1.5));
    std::printf("decoded frame rate under load / alone: %.3f\n",
                (loaded.frames / loaded.duration) / (alone.frames / alone.duration));
    curl_global_cleanup();
    return 0;
}
