// The soak program: many start/stop cycles of every session kind and of the
// camera itself in one process on the simulated device, then one long
// recording, printing the process's file descriptors, threads and resident
// memory along the way. Not a test: scripts/soak.sh builds and runs it.
#include <VRCamera.h>
#include <sim/SimDevice.h>
#include <utils/Errors.h>

#include "TempDir.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::String8;
using android::status_t;
using tovrel::camera::VRCamera;

// One sample of the process. A field is -1 when its source in /proc could not be read, so -1 in a
// printed line means "unknown", not "none".
struct Figures {
    int fds;
    int threads;
    long rssKb;
};

// Counts by listing the folder and skipping names that begin with a dot, which drops "." and "..".
// The listing is itself an open descriptor while it runs: with 0, 1 and 2 open, /proc/self/fd also
// shows the one held by opendir, n becomes 4 and 3 is returned.
int countEntries(const char* folder) {
    DIR* d = opendir(folder);
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // the one opendir holds
}

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The prefix is six characters long; strtol then skips the blanks and stops at the unit,
        // so "VmRSS:    5120 kB" gives 5120.
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// The names of the process's threads, for what stays once everything is gone.
std::string threadNames() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread can end between the listing and this open. The read then fails, name stays
        // empty and the entry shows up as a blank between commas.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    closedir(d);
    return names;
}

// The braces evaluate from left to right and each reader closes what it opened, so the sampling's
// own descriptors do not enter the count.
Figures figures() { return {countEntries("/proc/self/fd"), countEntries("/proc/self/task"), rssKb()}; }

void report(const char* when, const Figures& f) {
    std::printf("soak: %-34s fds %3d  threads %3d  rss %7ld kB\n", when, f.fds, f.threads, f.rssKb);
    // Flushed line by line, so that a redirected log is current during the long run and keeps its
    // last figures if the process dies.
    std::fflush(stdout);
}

struct Options {
    int cycles = 1000;
    double recordSeconds = 3600;
    int width = 640, height = 320;           // the cycles' tracks
    int recordWidth = 1280, recordHeight = 640;  // the long recording's
    std::string dir;   // empty: a folder of its own, removed at the end
    std::string only;  // cycle only the kind of this name
};

// Reads the arguments as key and value pairs; an unknown key ends it with false. Options that were
// not named keep their defaults, and the track sizes have no key at all.
bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* v = argv[i + 1];
        if (key == "--cycles") {
            o->cycles = std::atoi(v);
        } else if (key == "--record-seconds") {
            o->recordSeconds = std::atof(v);
        } else if (key == "--dir") {
            o->dir = v;
        } else if (key == "--only") {
            o->only = v;
        } else {
            return false;
        }
    }
    // argv[0] plus whole pairs makes argc odd. "--cycles 5 --dir" gives argc 4: the loop takes the
    // first pair, never looks at the lone key, and this check refuses it.
    return (argc % 2) == 1;
}

// A session kind as a pair of calls, so one loop can drive them all. The path goes to each start;
// kinds that write no file ignore it.
struct Kind {
    const char* name;
    std::function<status_t(VRCamera&, const String8&)> start;
    std::function<status_t(VRCamera&)> stop;
};

// Runs `cycles` start/stop pairs; false at the first failure.
bool cycle(VRCamera& camera, const Kind& kind, int cycles, const String8& path) {
    // Each start is followed by its stop before the next round. Since the first failing call ends
    // the loop, the i in the message is also the number of full pairs that went through before it.
    for (int i = 0; i < cycles; ++i) {
        const status_t started = kind.start(camera, path);
        if (started != android::OK) {
            std::fprintf(stderr, "soak: %s start %d failed (%d)\n", kind.name, i, started);
            return false;
        }
        const status_t stopped = kind.stop(camera);
        if (stopped != android::OK) {
            std::fprintf(stderr, "soak: %s stop %d failed (%d)\n", kind.name, i, stopped);
            return false;
        }
    }
    return true;
}

}  // namespace

// Exit status: 2 for bad arguments, 1 when a setup step, a cycle or the long recording fails, 0
// otherwise. A failing stopCamera at the end is printed but does not change it.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: %s [--cycles N] [--record-seconds S] [--dir FOLDER] [--only KIND]\n", argv[0]);
        return 2;
    }
    // Declared before the device and the camera, so it is destroyed after them and the folder
    // outlives whatever still writes into it.
    std::unique_ptr<vrtest::TempDir> ownDir;
    if (o.dir.empty()) {
        ownDir = std::make_unique<vrtest::TempDir>();
        o.dir = ownDir->path();
    }
    // Taken before the device exists, to be held against the figures at the end.
    const Figures atStart = figures();
    report("start", atStart);

    auto device = std::make_unique<vrsim::SimDevice>();
    if (device->install() != android::OK) {
        std::fprintf(stderr, "soak: cannot install the simulated device\n");
        return 1;
    }
    auto camera = std::make_unique<VRCamera>();
    // Atomic because the callbacks need not run on this thread. The video and the audio callback
    // of the live stream add to the same counter.
    std::atomic<uint64_t> previewBuffers{0}, liveBuffers{0};
    camera->setPreviewCallback([&](qmmf::BufferDescriptor&, qmmf::recorder::MetaData&) { ++previewBuffers; });
    camera->setLiveStreamCallback([&](qmmf::BufferDescriptor&, qmmf::recorder::MetaData&) { ++liveBuffers; },
                                  [&](qmmf::BufferDescriptor&, qmmf::recorder::MetaData&) { ++liveBuffers; });
    if (camera->startCamera() != android::OK) {
        std::fprintf(stderr, "soak: startCamera failed\n");
        return 1;
    }
    // The second track is half as wide and half as high: 640x320 goes with 320x160.
    const int w = o.width, h = o.height, pw = o.width / 2, ph = o.height / 2;
    // The three recording kinds share one stop call. The "camera" kind is turned round: its start
    // stops the camera and its stop starts it again, so each cycle of it leaves the camera
    // running, as the other kinds and the long recording need.
    const Kind kinds[] = {
        {"preview", [=](VRCamera& c, const String8&) { return c.startPreview(w, h); },
         [](VRCamera& c) { return c.stopPreview(); }},
        {"live stream", [=](VRCamera& c, const String8&) { return c.startLiveStream(w, h, pw, ph); },
         [](VRCamera& c) { return c.stopLiveStream(); }},
        {"plain recording", [=](VRCamera& c, const String8& p) { return c.startRecording(p, w, h, pw, ph, true); },
         [](VRCamera& c) { return c.stopRecording(); }},
        {"FOV recording", [=](VRCamera& c, const String8& p) { return c.startFovRecording(p, w, h, pw, ph, true); },
         [](VRCamera& c) { return c.stopRecording(); }},
        {"PPD recording", [=](VRCamera& c, const String8& p) { return c.startPPDRecording(p, w, h, pw, ph, true); },
         [](VRCamera& c) { return c.stopRecording(); }},
        {"camera", [](VRCamera& c, const String8&) { return c.stopCamera(); },
         [](VRCamera& c) { return c.startCamera(); }},
    };
    const String8 cyclePath((o.dir + "/soak-cycle.mp4").c_str());
    // One cycle of each kind first: what stays allocated after it (encoder
    // libraries, thread pools) is the baseline the many cycles must keep.
    for (const Kind& k : kinds) {
        if (!cycle(*camera, k, 1, cyclePath)) return 1;
    }
    const Figures warm = figures();
    report("after one cycle of each kind", warm);
    for (const Kind& k : kinds) {
        // Only the many cycles are filtered; the warm-up above still runs each kind, which keeps
        // the baseline the same. The name must match in full, blank included, as in "live stream".
        if (!o.only.empty() && o.only != k.name) continue;
        const auto begin = std::chrono::steady_clock::now();
        if (!cycle(*camera, k, o.cycles, cyclePath)) return 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const std::string when = "after " + std::to_string(o.cycles) + " x " + k.name;
        report(when.c_str(), figures());
        std::printf("soak:   (%.1f s, %.1f ms per cycle)\n", s, 1000.0 * s / o.cycles);
    }

    const String8 longPath((o.dir + "/soak-long.mp4").c_str());
    std::printf("soak: FOV recording %dx%d for %.0f s -> %s\n", o.recordWidth, o.recordHeight, o.recordSeconds,
                longPath.c_str());
    if (camera->startFovRecording(longPath, o.recordWidth, o.recordHeight, o.recordWidth / 2, o.recordHeight / 2,
                                  true) != android::OK) {
        std::fprintf(stderr, "soak: the long recording did not start\n");
        return 1;
    }
    report("long recording started", figures());
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::duration<double>(o.recordSeconds);
    auto nextReport = begin + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
        // The short sleep bounds how late the end of the recording or a due report is noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (std::chrono::steady_clock::now() >= nextReport) {
            // Computed from the planned time, not from the clock: waking at 60.15 s still prints
            // minute 1. Moving the plan on by exact minutes keeps such delays from adding up.
            const long minutes = std::chrono::duration_cast<std::chrono::minutes>(nextReport - begin).count();
            report(("recording, minute " + std::to_string(minutes)).c_str(), figures());
            nextReport += std::chrono::minutes(1);
        }
    }
    // The status is kept for the exit code, so that the teardown and the closing figures still
    // happen after a failed stop.
    const status_t stopped = camera->stopRecording();
    std::printf("soak: long recording stopped (%d)\n", stopped);
    report("long recording stopped", figures());

    if (camera->stopCamera() != android::OK) std::fprintf(stderr, "soak: stopCamera failed\n");
    // The camera goes first, while the device it runs on still exists.
    camera.reset();
    device.reset();  // its services' threads and descriptors go with it
    const Figures atEnd = figures();
    report("end (camera and device gone)", atEnd);
    std::printf("soak: threads left: %s\n", threadNames().c_str());
    // The casts match %llu on platforms where uint64_t is a different integer type.
    std::printf("soak: preview buffers %llu, live buffers %llu\n",
                static_cast<unsigned long long>(previewBuffers.load()),
                static_cast<unsigned long long>(liveBuffers.load()));
    return stopped == android::OK ? 0 : 1;
}
