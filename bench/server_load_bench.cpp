// `vrcam serve` under load: a 3840x1920 recording alone, then the same with
// 8 clients polling /osc/state and 2 watching the live preview. Prints the
// state answers' p50/p99/max, the viewers' frame rates, and each recording's
// frames as decoded against its duration at 30 fps, side by side.
#include <stdlib.h>

#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "BenchTempDir.h"
#include "DecodedVideo.h"
#include "ServerBenchProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames are kept as a double so that the rates and ratios taken from them later divide in
// floating point.
struct Recording {
    double frames = 0, duration = 0;
};

// Judges an answer by its text without parsing the JSON: the quoted key error anywhere in it
// counts as failure.
bool ok(const std::string& answer) { return answer.find("\"error\"") == std::string::npos; }

// Blocks for the whole recording, then measures the file by decoding it, so the result rests on
// what was written and not on the requested seconds. A refused start, or a stop answer naming no
// file, ends the whole program with status 1.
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
    // The file name is cut from the stop answer as exactly 14 characters counted from VID_, so
    // this depends on the length of the server's names.
    const vrtest::DecodedVideo d = vrtest::decodedVideo(mediaDir + "/" + stopped.substr(at, 14));
    return {d.frames, d.durationSec};
}

// One preview viewer: counts the parts and, for each new frame, the time from
// its buffer's arrival at the server (X-Frame-Arrived-Ms) to its last byte
// reaching this client, both on CLOCK_REALTIME of this machine.
struct PreviewReader {
    std::string pending;
    uint64_t parts = 0, lastSeq = 0;
    std::vector<double> latencyMs;
};

// Wall-clock milliseconds, because the value is compared with a stamp made in another process; 1 s
// and 500000000 ns give 1500.
double realtimeMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The name must include the colon and space, since the number is read right behind it; atof stops
// at the first character that is not part of a number. A missing header gives -1, which callers
// test for.
double headerValue(const std::string& head, const char* name) {
    const size_t at = head.find(name);
    return at == std::string::npos ? -1 : std::atof(head.c_str() + at + std::strlen(name));
}

// libcurl hands over the stream in pieces that need not match the parts, so bytes gather in
// pending and the loop takes out every complete part. The unfinished rest stays for the next call.
size_t readPreview(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<PreviewReader*>(user);
    r->pending.append(data, size * n);
    for (;;) {
        const size_t headEnd = r->pending.find("\r\n\r\n");
        if (headEnd == std::string::npos) break;
        const std::string head = r->pending.substr(0, headEnd);
        const double length = headerValue(head, "Content-Length: ");
        if (length < 0) {  // not a part's header: skip it
            r->pending.erase(0, headEnd + 4);
            continue;
        }
        // A part ends after its header, the 4-byte blank line and its body: a header of 100 bytes
        // with a length of 5000 is complete once 5104 bytes are pending.
        const size_t end = headEnd + 4 + static_cast<size_t>(length);
        if (r->pending.size() < end) break;
        ++r->parts;
        const auto seq = static_cast<uint64_t>(headerValue(head, "X-Frame-Seq: "));
        const double arrived = headerValue(head, "X-Frame-Arrived-Ms: ");
        // A part repeating the previous sequence number still counts as a part but gives no
        // latency, since its age would include the time the frame was merely being shown again.
        if (seq != r->lastSeq && arrived > 0) r->latencyMs.push_back(realtimeMs() - arrived);
        r->lastSeq = seq;
        r->pending.erase(0, end);
    }
    // libcurl aborts the transfer when the callback returns any other count than it was given.
    return size * n;
}

// Takes its own copy because it sorts. The index is rounded down and capped at the last element:
// of 200 values, 0.99 picks index 198, and 1.0 would pick 199 instead of running past the end.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

void report(const char* what, const Recording& r) {
    // A 10 s file should hold 300 frames, so 294 decoded are reported as 6 missing; a surplus is
    // clamped to 0 missing.
    const double expected = r.duration * 30;
    std::printf("%s: %.0f frames decoded in %.2f s (%.1f fps; %.0f of %.0f expected at 30 fps missing)\n", what,
                r.frames, r.duration, r.frames / r.duration, std::max(0.0, expected - r.frames), expected);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    BenchTempDir temp("server_load_bench");
    if (temp.path().empty()) {
        std::fprintf(stderr, "server_load_bench: no temporary folder\n");
        return 1;
    }
    const std::string dir = temp.path();
    // Done before any thread exists, as libcurl's global setup is not thread-safe in every build.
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
    // The baseline has to finish before the first client starts, because the last line of the
    // output divides the loaded rate by this one.
    const Recording alone = record(serve, seconds, dir + "/media");

    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<double> answersMs;
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
        clients.emplace_back([&] {
            CURL* h = curl_easy_init();
            // Each poller collects its times privately and takes the lock once at its end, so the
            // pollers do not wait for each other while measuring.
            std::vector<double> mine;
            while (running) {
                const auto at = Clock::now();
                const std::string s = serverbench::post(h, serve.url("/osc/state"), "");
                mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
                if (s.find("fingerprint") == std::string::npos) std::fprintf(stderr, "state: %s\n", s.c_str());
                // The pause caps each poller at 50 requests a second, 400 for all eight.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            curl_easy_cleanup(h);
            std::lock_guard<std::mutex> l(lock);
            answersMs.insert(answersMs.end(), mine.begin(), mine.end());
        });
    }
    // Each reader is written by a single thread and read by main only after the join, so it needs
    // no lock.
    PreviewReader readers[2];
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value, since the loop variable changes while the thread is
        // still starting.
        clients.emplace_back([&, i] {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, serve.url("/preview.mjpeg").c_str());
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &readPreview);
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &readers[i]);
            // The viewers do not look at running; this timeout is what ends their stream. For 10 s
            // it is 11500 ms, covering the 500 ms lead-in, the recording and another second.
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(seconds * 1000 + 1500));
            // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with
            // several threads.
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_perform(h);
            curl_easy_cleanup(h);
        });
    }
    // Gives the clients time to connect, so that the load is already there when the second
    // recording starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Recording loaded = record(serve, seconds, dir + "/media");
    running = false;
    // After the join the results can be read without the lock; the server is stopped only then, so
    // no client loses it in mid-request.
    for (auto& t : clients) t.join();
    serve.stop();

    // Both the percentile lambda and the maximum taken from back() rely on this order.
    std::sort(answersMs.begin(), answersMs.end());
    auto pct = [&](double p) { return answersMs[std::min(answersMs.size() - 1, static_cast<size_t>(p * answersMs.size()))]; };
    report("3840x1920 recording alone", alone);
    report("with 8 state pollers and 2 viewers", loaded);
    std::printf("/osc/state: %zu answers, p50 %.2f ms, p99 %.2f ms, max %.2f ms (p99 <= 10 ms wanted)\n",
                answersMs.size(), pct(0.5), pct(0.99), answersMs.back());
    // Divides by the length of the viewers' timeout, and counts repeated frames too.
    std::printf("preview viewers: %.1f and %.1f frames/s\n", readers[0].parts / (seconds + 1.5),
                readers[1].parts / (seconds + 1.5));
    std::vector<double> latency = readers[0].latencyMs;
    latency.insert(latency.end(), readers[1].latencyMs.begin(), readers[1].latencyMs.end());
    // About 33.3 ms, so the wanted limit of 2 frame times is about 66.7 ms.
    const double frameMs = 1000.0 / 30;
    std::printf("preview buffer's arrival to its JPEG's last byte at the viewer: %zu frames, median %.1f ms "
                "(%.2f frame times), p99 %.1f ms (%.2f frame times; <= 2 wanted)\n",
                latency.size(), percentile(latency, 0.5), percentile(latency, 0.5) / frameMs,
                percentile(latency, 0.99), percentile(latency, 0.99) / frameMs);
    std::printf("decoded frame rate under load / alone: %.3f\n",
                (loaded.frames / loaded.duration) / (alone.frames / alone.duration));
    curl_global_cleanup();
    return 0;
}
