// vrcam live's sending threads at 45 Mbit/s: the time from a buffer's
// arrival (the callback's copy) to its last byte handed to the link
// (median, p99), and the sending thread's CPU per second of stream against
// a plain write() of the same bytes to a loopback TCP socket, measured side
// by side in one run (and UDP's also against a plain write() of each of
// its datagrams to a loopback UDP socket). The receivers run in this
// process (UDP, TCP, SRT) or as an nginx of the benchmark's own (RTMP,
// skipped where nginx or its RTMP module is missing).
//
//   live_send_bench [SECONDS_PER_PROTOCOL [ONLY [ROUNDS]]]   (default 4 s;
//   ONLY: udp, mux, tcp, srt, rtmp, rtsp or all; ROUNDS: default 5)
#include "LiveSender.h"
#include "RtspOutput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vrcam;
using Clock = std::chrono::steady_clock;

constexpr double kBitRate = 45e6;
constexpr int kFps = 30;
constexpr int kAudioPerSecond = 47;  // AAC frames of 1024 samples at 48 kHz
constexpr int kWidth = 1920, kHeight = 960;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Real parameter sets (libx264's), so that the FLV muxer can describe them.
std::vector<uint8_t> h264Config() {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    AVCodecContext* c = codec ? avcodec_alloc_context3(codec) : nullptr;
    std::vector<uint8_t> config;
    if (!c) return config;
    c->width = kWidth;
    c->height = kHeight;
    c->time_base = AVRational{1, kFps};
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(c, codec, nullptr) == 0 && c->extradata) config.assign(c->extradata, c->extradata + c->extradata_size);
    avcodec_free_context(&c);
    return config;
}

// One second-long pattern of the stream: configuration first, then video
// frames (a key frame every second) and audio frames in time order.
std::vector<LivePacketRef> makeStream(double seconds) {
    std::vector<LivePacketRef> out;
    std::mt19937 rng(7);
    auto make = [&](LivePacket::Kind kind, bool config, bool key, uint64_t t, size_t size, uint8_t nal) {
        auto p = std::make_shared<LivePacket>();
        p->kind = kind;
        p->config = config;
        p->key = key;
        p->timeUs = t;
        if (kind == LivePacket::Kind::kVideo && !config) {
            p->data.resize(size);
            for (auto& b : p->data) b = static_cast<uint8_t>(rng() | 1);  // no start codes inside
            p->data[0] = p->data[1] = p->data[2] = 0;
            p->data[3] = 1;
            p->data[4] = nal;
        } else {
            p->data.assign(size, 0x21);
        }
        return p;
    };
    auto vc = std::make_shared<LivePacket>();
    vc->kind = LivePacket::Kind::kVideo;
    vc->config = true;
    vc->data = h264Config();
    out.push_back(vc);
    auto ac = make(LivePacket::Kind::kAudio, true, false, 0, 0, 0);
    std::const_pointer_cast<LivePacket>(ac)->data = {0x11, 0x90};  // AAC LC, 48 kHz, stereo
    out.push_back(ac);
    const size_t frameBytes = static_cast<size_t>(kBitRate / 8 / kFps);
    const int frames = static_cast<int>(seconds * kFps);
    int audio = 0;
    for (int i = 0; i < frames; ++i) {
        const uint64_t t = 1000000 + static_cast<uint64_t>(i) * 1000000 / kFps;
        while (1000000 + static_cast<uint64_t>(audio) * 1000000 / kAudioPerSecond <= t) {
            out.push_back(make(LivePacket::Kind::kAudio, false, false,
                               1000000 + static_cast<uint64_t>(audio) * 1000000 / kAudioPerSecond, 372, 0));
            ++audio;
        }
        const bool key = i % kFps == 0;
        out.push_back(make(LivePacket::Kind::kVideo, false, key, t, key ? frameBytes * 3 : frameBytes, key ? 0x65 : 0x41));
    }
    return out;
}

// Hands the stream over at its own pace, as the camera's callbacks would.
void feed(const std::vector<LivePacketRef>& stream, const std::function<void(const LivePacketRef&)>& offer) {
    const auto start = Clock::now();
    const uint64_t base = 1000000;
    for (const auto& p : stream) {
        if (!p->config && p->timeUs > base) std::this_thread::sleep_until(start + std::chrono::microseconds(p->timeUs - base));
        // The callback's copy, as vrcam live makes it.
        auto copy = std::make_shared<LivePacket>();
        copy->arrival = Clock::now();
        copy->kind = p->kind;
        copy->config = p->config;
        copy->key = p->key;
        copy->timeUs = p->timeUs;
        copy->data.reserve(p->data.size() + kLivePacketPadding);
        copy->data.assign(p->data.begin(), p->data.end());
        offer(copy);
    }
}

struct Result {
    std::string name;
    double medianMs = 0, p99Ms = 0, cpuPerSecond = 0;
    double floorCpu = 0;  // the plain write()'s, measured just before this row
    size_t packets = 0;
};

Result summarise(const std::string& name, std::vector<double> latencies, double cpu, double streamSeconds) {
    Result r;
    r.name = name;
    r.packets = latencies.size();
    if (latencies.empty()) return r;
    std::sort(latencies.begin(), latencies.end());
    r.medianMs = latencies[latencies.size() / 2] * 1e3;
    r.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] * 1e3;
    r.cpuPerSecond = cpu / streamSeconds;
    return r;
}

// A TCP listener on loopback whose one client's bytes are read and dropped.
struct TcpSink {
    int listenFd = -1, port = 0;
    std::thread reader;
    std::atomic<bool> stop{false};
    TcpSink() {
        listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(listenFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(listenFd, 1);
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        reader = std::thread([this] {
            const int fd = ::accept(listenFd, nullptr, nullptr);
            std::vector<char> buf(1 << 20);
            while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
            }
            if (fd >= 0) ::close(fd);
        });
    }
    ~TcpSink() {
        reader.join();
        ::close(listenFd);
    }
};

int connectTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 100; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
    return -1;
}

int freePort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A thread of its own hands each buffer to `send` as it arrives (the
// baseline and the floor rows).
Result paced(const std::string& name, const std::vector<LivePacketRef>& stream, double seconds,
             const std::function<void(const LivePacket&)>& send) {
    SendQueue q(16u << 20, 300);
    std::vector<double> latencies;
    double cpuStart = -1, cpuEnd = 0;
    std::thread writer([&] {
        pthread_setname_np(pthread_self(), "bench_baseline");
        cpuStart = threadCpuSeconds();
        for (LivePacketRef p; (p = q.pop(std::chrono::milliseconds(100))) || !q.closed();) {
            if (!p) continue;
            send(*p);
            if (!p->config) latencies.push_back(std::chrono::duration<double>(Clock::now() - p->arrival).count());
        }
        cpuEnd = threadCpuSeconds();
    });
    feed(stream, [&](const LivePacketRef& p) { q.push(p); });
    q.close();
    writer.join();
    return summarise(name, latencies, cpuEnd - cpuStart, seconds);
}

void writeAll(int fd, const uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// The baseline: each buffer's bytes in one write() to a loopback TCP socket.
Result plainWrite(const std::vector<LivePacketRef>& stream, double seconds) {
    TcpSink sink;
    const int fd = connectTo(sink.port);
    Result r = paced("plain write() to TCP", stream, seconds,
                     [fd](const LivePacket& p) { writeAll(fd, p.data.data(), p.data.size()); });
    ::close(fd);
    return r;
}

// For comparison: the same bytes in the pattern libavformat's RTMP client
// writes them (a poll() and a send() per 4096-byte chunk, and again for
// the 1-byte header of the next chunk), which vrcam's own client avoids.
Result rtmpPattern(const std::vector<LivePacketRef>& stream, double seconds) {
    TcpSink sink;
    const int fd = connectTo(sink.port);
    auto sendPolled = [fd](const uint8_t* data, size_t size) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        ::send(fd, data, size, MSG_NOSIGNAL);
    };
    Result r = paced("  libavformat's RTMP send pattern", stream, seconds, [&](const LivePacket& p) {
        const uint8_t header = 0xc4;
        for (size_t at = 0; at < p.data.size(); at += 4096) {
            if (at > 0) sendPolled(&header, 1);
            sendPolled(p.data.data() + at, std::min<size_t>(4096, p.data.size() - at));
        }
    });
    ::close(fd);
    return r;
}

// The SRT floor: the same bytes written to libavformat's srt:// without a
// muxer (one message per 1316 bytes, as the muxed stream goes).
Result srtMessages(const std::vector<LivePacketRef>& stream, double seconds, const std::string& url) {
    AVIOContext* io = nullptr;
    if (avio_open2(&io, url.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) return Result{"SRT floor (no caller)"};
    Result r = paced("  floor: the bytes to srt:// unmuxed", stream, seconds, [io](const LivePacket& p) {
        avio_write(io, p.data.data(), static_cast<int>(p.data.size()));
        avio_flush(io);
    });
    avio_closep(&io);
    return r;
}

// A connected pair of loopback UDP sockets whose receiver drops what comes.
struct UdpPair {
    int in = ::socket(AF_INET, SOCK_DGRAM, 0), out = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::atomic<bool> stop{false};
    std::thread reader;
    UdpPair() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        const int big = 8 << 20;
        ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
        ::bind(in, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(in, reinterpret_cast<sockaddr*>(&a), &len);
        ::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        reader = std::thread([this] {
            std::vector<char> buf(65536);
            while (!stop) {
                pollfd p{in, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) ::recv(in, buf.data(), buf.size(), 0);
            }
        });
    }
    ~UdpPair() {
        stop = true;
        reader.join();
        ::close(in);
        ::close(out);
    }
};

// The UDP floor: the same bytes as 1316-byte datagrams to a loopback UDP
// socket, handed to the kernel 48 at a time in one segmented send.
Result plainDatagrams(const std::vector<LivePacketRef>& stream, double seconds) {
    UdpPair udp;
    const int segment = 1316;
    ::setsockopt(udp.out, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment));
    return paced("  floor: plain segmented UDP send", stream, seconds, [&udp](const LivePacket& p) {
        for (size_t done = 0; done < p.data.size();) {
            const size_t n = std::min(p.data.size() - done, size_t{48 * 1316});
            if (::send(udp.out, p.data.data() + done, n, 0) < 0) return;
            done += n;
        }
    });
}

// UDP's other baseline: the buffers cut into 1316-byte datagrams, each in
// a plain write() to a loopback UDP socket.
Result datagramWrites(const std::vector<LivePacketRef>& stream, double seconds) {
    UdpPair udp;
    return paced("plain write() per datagram to UDP", stream, seconds, [&udp](const LivePacket& p) {
        for (size_t done = 0; done < p.data.size(); done += 1316) {
            if (::write(udp.out, p.data.data() + done, std::min<size_t>(1316, p.data.size() - done)) < 0) return;
        }
    });
}

// The muxer alone: the whole stream muxed into a byte context that drops
// what it gets, on this thread, unpaced.
Result muxOnly(const std::string& name, StreamMuxer::Format format, const std::vector<LivePacketRef>& stream,
               double seconds) {
    const int size = 256 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(size));
    auto drop = [](void*, uint8_t*, int n) { return n; };
    AVIOContext* io = avio_alloc_context(buffer, size, 1, nullptr, nullptr, drop, nullptr);
    Result r{name};
    const double cpuStart = threadCpuSeconds();
    {
        StreamMuxer muxer;
        std::string why;
        if (muxer.start(format, io, LiveVideoSize{kWidth, kHeight}, stream[0]->data, stream[1]->data, 1000000, &why)) {
            for (size_t i = 2; i < stream.size(); ++i) {
                if (muxer.write(stream[i], stream[0]->data) == 0) ++r.packets;
            }
            muxer.finish();
        }
    }
    r.cpuPerSecond = (threadCpuSeconds() - cpuStart) / seconds;
    r.medianMs = r.p99Ms = -1;  // not paced
    av_freep(&io->buffer);
    avio_context_free(&io);
    return r;
}

// One output through vrcam's sender; `receiver` runs beside it.
Result throughSender(const std::string& name, const std::string& target, const std::vector<LivePacketRef>& stream,
                     double seconds) {
    LiveTarget t;
    std::string why;
    if (!LiveTarget::parse(target, &t, &why)) return Result{name + " (bad target: " + why + ")"};
    std::mutex lock;
    std::vector<double> latencies;
    double cpuFirst = -1, cpuLast = 0;
    LiveSender sender(t, LiveVideoSize{kWidth, kHeight}, ReconnectPolicy{},
                      [&](const LivePacket& p, Clock::time_point sent) {
                          const double cpu = threadCpuSeconds();
                          std::lock_guard<std::mutex> l(lock);
                          if (cpuFirst < 0) cpuFirst = cpu;
                          cpuLast = cpu;
                          latencies.push_back(std::chrono::duration<double>(sent - p.arrival).count());
                      });
    if (!sender.open({}, &why)) return Result{name + " (" + why + ")"};
    feed(stream, [&](const LivePacketRef& p) { sender.offer(p); });
    sender.finish();
    std::lock_guard<std::mutex> l(lock);
    return summarise(name, latencies, cpuLast - cpuFirst, seconds);
}

// An in-process reader of a libavformat URL (the SRT and UDP receivers).
struct UrlReader {
    std::thread thread;
    std::atomic<bool> stop{false};
    static int onInterrupt(void* self) { return static_cast<UrlReader*>(self)->stop.load() ? 1 : 0; }
    explicit UrlReader(const std::string& url) {
        thread = std::thread([this, url] {
            AVIOContext* io = nullptr;
            const AVIOInterruptCB cb{&UrlReader::onInterrupt, this};
            if (avio_open2(&io, url.c_str(), AVIO_FLAG_READ, &cb, nullptr) < 0) return;
            std::vector<unsigned char> buf(1 << 16);
            while (!stop && avio_read_partial(io, buf.data(), static_cast<int>(buf.size())) >= 0) {
            }
            avio_closep(&io);
        });
    }
    ~UrlReader() {
        stop = true;
        thread.join();
    }
};

// A viewer of vrcam's RTSP server, by hand over one TCP connection with the
// RTP packets interleaved: for each video frame, when the packet that ends
// it (the RTP marker) was read, against its RTP time.
class RtspViewer {
public:
    struct Frame {
        uint32_t rtpTime;
        Clock::time_point read;
    };
    RtspViewer(int port, double seconds) {
        mThread = std::thread([this, port, seconds] { run(port, seconds); });
    }
    ~RtspViewer() {
        if (mThread.joinable()) mThread.join();
    }
    // Once the viewer's time is over.
    const std::vector<Frame>& frames() {
        if (mThread.joinable()) mThread.join();
        return mFrames;
    }

private:
    bool request(int fd, const std::string& text, std::string* reply) {
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
        reply->clear();
        char c;
        while (reply->find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) reply->push_back(c);
        const size_t at = reply->find("Content-Length: ");
        size_t body = at == std::string::npos ? 0 : std::strtoul(reply->c_str() + at + 16, nullptr, 10);
        while (body-- > 0 && ::read(fd, &c, 1) == 1) reply->push_back(c);
        return reply->find("RTSP/1.0 200") == 0;
    }
    static std::string header(const std::string& reply, const std::string& name) {
        const size_t at = reply.find(name + ": ");
        if (at == std::string::npos) return "";
        const size_t end = reply.find_first_of(";\r", at);
        return reply.substr(at + name.size() + 2, end - at - name.size() - 2);
    }
    bool readFully(int fd, uint8_t* data, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, data + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    void run(int port, double seconds) {
        const int fd = connectTo(port);
        if (fd < 0) return;
        const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/live";
        std::string reply;
        int seq = 0;
        auto cseq = [&seq] { return "CSeq: " + std::to_string(++seq) + "\r\n"; };
        if (!request(fd, "DESCRIBE " + url + " RTSP/1.0\r\n" + cseq() + "Accept: application/sdp\r\n\r\n", &reply)) {
            ::close(fd);
            return;
        }
        std::string session;
        for (int stream = 0; stream < 2; ++stream) {
            const std::string channels = std::to_string(2 * stream) + "-" + std::to_string(2 * stream + 1);
            if (!request(fd, "SETUP " + url + "/stream=" + std::to_string(stream) + " RTSP/1.0\r\n" + cseq() +
                                 "Transport: RTP/AVP/TCP;unicast;interleaved=" + channels + "\r\n" +
                                 (session.empty() ? "" : "Session: " + session + "\r\n") + "\r\n",
                         &reply)) {
                ::close(fd);
                return;
            }
            session = header(reply, "Session");
        }
        if (!request(fd, "PLAY " + url + " RTSP/1.0\r\n" + cseq() + "Session: " + session + "\r\n\r\n", &reply)) {
            ::close(fd);
            return;
        }
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        std::vector<uint8_t> packet;
        uint8_t head[4];
        while (Clock::now() < until && readFully(fd, head, 1)) {
            if (head[0] != '$') continue;  // an RTSP message or RTCP: skipped byte by byte
            if (!readFully(fd, head + 1, 3)) break;
            packet.resize((head[2] << 8) | head[3]);
            if (!readFully(fd, packet.data(), packet.size())) break;
            if (head[1] != 0 || packet.size() < 12 || !(packet[1] & 0x80)) continue;  // video, the frame's last
            const uint32_t rtp = (uint32_t{packet[4]} << 24) | (uint32_t{packet[5]} << 16) | (uint32_t{packet[6]} << 8) |
                                 packet[7];
            mFrames.push_back({rtp, Clock::now()});
        }
        ::close(fd);
    }
    std::thread mThread;
    std::vector<Frame> mFrames;
};

// RTSP: from a video frame's arrival to its last RTP packet read by a viewer
// on loopback (the socket write happens on GStreamer's threads, so this row
// includes the viewer's read).
Result throughRtsp(const std::vector<LivePacketRef>& stream, double seconds) {
    RtspAddress where;
    where.port = freePort(SOCK_STREAM);
    std::string why;
    auto server = startRtspOutput(where, &why);
    if (!server) return Result{"RTSP (" + why + ")"};
    RtspViewer viewer(where.port, seconds + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::pair<uint64_t, Clock::time_point>> arrivals;  // video frames: time, arrival
    feed(stream, [&](const LivePacketRef& p) {
        if (p->kind == LivePacket::Kind::kVideo && !p->config) arrivals.emplace_back(p->timeUs, p->arrival);
        server->offer(p);
    });
    const auto& frames = viewer.frames();
    server->finish();
    std::vector<double> latencies;
    if (!frames.empty()) {
        // The first frame read is the key frame that arrived last before it.
        size_t first = 0;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            if (arrivals[i].second <= frames.front().read && (i % kFps) == 0) first = i;
        }
        for (const auto& f : frames) {
            const double ticks = static_cast<double>(static_cast<uint32_t>(f.rtpTime - frames.front().rtpTime));
            const size_t i = first + static_cast<size_t>(std::lround(ticks / (90000.0 / kFps)));
            if (i < arrivals.size()) latencies.push_back(std::chrono::duration<double>(f.read - arrivals[i].second).count());
        }
    }
    Result r = summarise("RTSP, TCP interleaved (to the viewer)", latencies, 0, seconds);
    r.cpuPerSecond = -1;  // spread over GStreamer's threads
    return r;
}

// nginx with the RTMP module in a folder of its own; pid 0 when missing.
struct Nginx {
    pid_t pid = 0;
    int port = 0;
    std::string dir;
    Nginx() {
        if (::access("/usr/sbin/nginx", X_OK) != 0 || ::access("/usr/lib/nginx/modules/ngx_rtmp_module.so", R_OK) != 0) {
            return;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/live_send_bench.XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        dir = pattern;
        port = freePort(SOCK_STREAM);
        std::ofstream(dir + "/nginx.conf") << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                                              "master_process off;\nerror_log " << dir << "/error.log;\n"
                                              "events { worker_connections 16; }\n"
                                              "rtmp { server { listen 127.0.0.1:" << port
                                           << "; application live { live on; } } }\n";
        pid = ::fork();
        if (pid == 0) {
            const std::string conf = dir + "/nginx.conf", global = "daemon off; pid " + dir + "/nginx.pid;";
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-g", global.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const int fd = connectTo(port);
        if (fd >= 0) ::close(fd);
    }
    ~Nginx() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4;
    const std::string only = argc > 2 ? argv[2] : "all";
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    auto wanted = [&only](const char* row) { return only == "all" || only == row; };
    signal(SIGPIPE, SIG_IGN);
    avformat_network_init();
    const std::vector<LivePacketRef> stream = makeStream(seconds);
    std::vector<Result> results;
    results.push_back(plainWrite(stream, seconds));
    results.front().floorCpu = results.front().cpuPerSecond;
    // Each row against a baseline run just before it (the machine's load
    // drifts between rows), in several rounds; the row keeps the round with
    // the median ratio and says the others.
    auto against = [&](const std::function<Result()>& row, const std::function<Result()>& baseline) {
        std::vector<Result> runs;
        for (int i = 0; i < rounds; ++i) {
            const double floor = baseline().cpuPerSecond;
            runs.push_back(row());
            runs.back().floorCpu = floor;
        }
        auto ratio = [](const Result& r) { return r.floorCpu > 0 ? r.cpuPerSecond / r.floorCpu : 0; };
        std::sort(runs.begin(), runs.end(), [&](const Result& a, const Result& b) { return ratio(a) < ratio(b); });
        std::printf("%s:", runs[0].name.c_str());
        for (const auto& r : runs) std::printf(" %.2fx", ratio(r));
        std::printf("\n");
        return runs[runs.size() / 2];
    };
    auto sideBySide = [&](const std::function<Result()>& row) {
        results.push_back(against(row, [&] { return plainWrite(stream, seconds); }));
    };
    if (wanted("udp")) {
        const int port = freePort(SOCK_DGRAM);
        UrlReader reader("udp://127.0.0.1:" + std::to_string(port) + "?fifo_size=0&buffer_size=8000000");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto udp = [&] {
            return throughSender("MPEG-TS over UDP", "udp://127.0.0.1:" + std::to_string(port), stream, seconds);
        };
        sideBySide(udp);
        sideBySide([&] { return plainDatagrams(stream, seconds); });
        sideBySide([&] { return datagramWrites(stream, seconds); });
        Result r = against(udp, [&] { return datagramWrites(stream, seconds); });
        r.name = "  the same, against write() per datagram";
        results.push_back(r);
    }
    if (wanted("mux")) {
        sideBySide([&] { return muxOnly("  floor: MPEG-TS muxing alone", StreamMuxer::Format::kMpegTs, stream, seconds); });
        sideBySide([&] { return muxOnly("  floor: FLV muxing alone", StreamMuxer::Format::kFlv, stream, seconds); });
    }
    if (wanted("tcp")) {
        sideBySide([&] {
            const int port = freePort(SOCK_STREAM);
            std::thread viewer([port] {
                const int fd = connectTo(port);
                std::vector<char> buf(1 << 20);
                while (fd >= 0 && ::read(fd, buf.data(), buf.size()) > 0) {
                }
                if (fd >= 0) ::close(fd);
            });
            Result r = throughSender("MPEG-TS over TCP", "tcp://127.0.0.1:" + std::to_string(port), stream, seconds);
            viewer.join();
            return r;
        });
    }
    if (wanted("srt")) {
        sideBySide([&] {
            const int port = freePort(SOCK_DGRAM);
            UrlReader reader("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return throughSender("MPEG-TS over SRT", "srt://127.0.0.1:" + std::to_string(port), stream, seconds);
        });
        sideBySide([&] {
            const int port = freePort(SOCK_DGRAM);
            UrlReader reader("srt://127.0.0.1:" + std::to_string(port) + "?mode=listener");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return srtMessages(stream, seconds, "srt://127.0.0.1:" + std::to_string(port));
        });
    }
    if (wanted("rtmp")) {
        Nginx nginx;
        if (nginx.pid > 0) {
            sideBySide([&] {
                return throughSender("FLV over RTMP (nginx)",
                                     "rtmp://127.0.0.1:" + std::to_string(nginx.port) + "/live/bench", stream, seconds);
            });
            sideBySide([&] { return rtmpPattern(stream, seconds); });
        } else {
            results.push_back(Result{"FLV over RTMP (no nginx with its RTMP module here)"});
        }
    }
    if (wanted("rtsp") && rtspAvailable()) results.push_back(throughRtsp(stream, seconds));
    const double frameMs = 1000.0 / kFps;
    std::printf("live_send_bench: %.0f Mbit/s, %d fps (a frame: %.1f ms), %.0f s per row\n", kBitRate / 1e6, kFps,
                frameMs, seconds);
    std::printf("%-40s %8s %10s %10s %8s %8s %12s %10s\n", "output", "buffers", "median ms", "p99 ms", "median", "p99",
                "CPU vs base", "base ms/s");
    for (const auto& r : results) {
        if (r.packets == 0) {
            std::printf("%-40s (not measured)\n", r.name.c_str());
            continue;
        }
        if (r.medianMs < 0) {
            std::printf("%-40s %8zu %10s %10s %8s %8s ", r.name.c_str(), r.packets, "-", "-", "-", "-");
        } else {
            std::printf("%-40s %8zu %10.3f %10.3f %7.2ff %7.2ff ", r.name.c_str(), r.packets, r.medianMs, r.p99Ms,
                        r.medianMs / frameMs, r.p99Ms / frameMs);
        }
        if (r.cpuPerSecond < 0) {
            std::printf("%12s\n", "n/a");
        } else {
            std::printf("%11.2fx %10.2f\n", r.floorCpu > 0 ? r.cpuPerSecond / r.floorCpu : 0, r.floorCpu * 1e3);
        }
    }
    std::printf("(f: frame times; CPU: the sending thread's CPU per second of stream over that of the baseline "
                "(a plain write() of the same buffers to TCP unless the row says otherwise) run just before the row, "
                "the median of %d rounds; floor rows: what the row above cannot go below)\n", rounds);
    return 0;
}
