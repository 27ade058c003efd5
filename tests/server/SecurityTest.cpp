// The limits and rules of access of a running `vrcam serve`: Digest
// authentication on any address but the default loopback ones, the auth
// file's checks, oversized requests, slow and idle clients, and many
// connections, while another client's recording goes on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ServeProcess.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A raw TCP client for what curl will not do: slow, idle, never reading.
class RawClient {
public:
    // Failure is not reported here but kept for connected(). The object owns its socket until its
    // destructor, so the end of a scope is also the end of the connection.
    RawClient(const std::string& host, int port) {
        mFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        mConnected = ::connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        const int small = 4096;  // a viewer that reads nothing fills this soon
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~RawClient() { ::close(mFd); }
    bool connected() const { return mConnected; }
    // True only when the kernel took the whole string in one call. MSG_NOSIGNAL turns a write to a
    // connection the server has closed into an error return, where SIGPIPE would end the whole
    // test program.
    bool send(const std::string& s) { return ::send(mFd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
    // True when the server closed the connection within `timeoutMs`
    // (whatever it sent first is skipped).
    bool closedWithin(int timeoutMs) {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < until) {
            // Each recv waits at most 100 ms, so the loop gets back to the clock even when the
            // server sends nothing. The answer can therefore come about that much after the
            // deadline.
            timeval tv{0, 100000};
            ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            const ssize_t n = ::recv(mFd, buf, sizeof buf, 0);
            // 0 is an orderly close and an error such as ECONNRESET an abrupt one; both count as
            // closed. EAGAIN and EWOULDBLOCK only say that the 100 ms passed with the connection
            // still open.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
        }
        return false;
    }

private:
    int mFd = -1;
    bool mConnected = false;
};

// The mode is set after the write, so it is exact whatever the umask; the cases differ in single
// permission bits. An empty `line` still gives a file of one newline.
std::string authFile(const vrtest::TempDir& dir, const std::string& name, const std::string& line, mode_t mode) {
    const std::string path = dir.file(name);
    vrtest::writeFile(path, line + "\n");
    ::chmod(path.c_str(), mode);
    return path;
}

// The order matters: the && sends startCapture only after the options were accepted, so a true
// result means a recording in video mode is running.
bool recordVideo(const vrtest::ServeProcess& s) {
    return vrtest::execute(s, "camera.setOptions",
                           {{"options",
                             {{"captureMode", "video"},
                              {"fileFormat", {{"type", "mp4"}, {"width", 1280}, {"height", 640}}}}}})
                   .status == 200 &&
           vrtest::execute(s, "camera.startCapture").status == 200;
}

// Stops the recording; what is wrong with it (empty: nothing).
std::string stopRecording(const vrtest::ServeProcess& s) {
    const auto stopped = vrtest::execute(s, "camera.stopCapture");
    if (stopped.status != 200) return stopped.body;
    // The server's URL is mapped to the file on disk by its last part: from ".../VID_000001.mp4"
    // the substring is "/VID_000001.mp4", whose slash joins it to the media folder.
    const std::string url = stopped.json()["results"]["fileUrls"][0];
    return vrtest::recordingProblems(stopped.json()["results"], s.mediaDir() + url.substr(url.rfind('/')));
}

TEST(ServeSecurity, RefusesToStartWithoutASafeAuthFile) {
    vrtest::TempDir dir;
    struct Case {
        const char* what;
        std::string listen;
        std::vector<std::string> args;
        const char* says;
    };
    // Port 0 leaves the choice of a free port to the system, so no case can fail because a port is
    // taken. The auth files are written while this list is built, into a folder that outlives
    // every server started below.
    const std::vector<Case> cases = {
        {"another loopback address", "127.0.0.2:0", {}, "needs --auth-file"},
        {"every address", "0.0.0.0:0", {}, "needs --auth-file"},
        {"an auth file others can read", "127.0.0.2:0", {"--auth-file", authFile(dir, "open", "u:p", 0644)},
         "chmod 600"},
        {"an auth file its group can read", "127.0.0.2:0", {"--auth-file", authFile(dir, "group", "u:p", 0640)},
         "chmod 600"},
        {"no auth file", "127.0.0.2:0", {"--auth-file", dir.file("missing")}, "cannot open"},
        {"an empty auth file", "127.0.0.2:0", {"--auth-file", authFile(dir, "empty", "", 0600)}, "holds no line"},
        {"a foreign realm", "127.0.0.2:0",
         {"--auth-file", authFile(dir, "realm", "u:other:0123456789abcdef0123456789abcdef", 0600)}, "realm"},
        {"no address", "8080", {}, "ADDR:PORT"},
    };
    for (const Case& c : cases) {
        vrtest::ServeProcess::Options o;
        o.listen = c.listen;
        o.args = c.args;
        // A new process object for each case has its own folder and log, so the text looked for
        // below cannot come from an earlier case.
        vrtest::ServeProcess serve(o);
        EXPECT_FALSE(serve.start()) << c.what;
        // start() is also false for a server that runs on without a word. The status tells the two
        // apart: 2 is a refusal, -1 a process that has not ended.
        EXPECT_EQ(serve.waitExit(10000), 2) << c.what << ": " << serve.log();
        EXPECT_NE(serve.log().find(c.says), std::string::npos) << c.what << ": " << serve.log();
    }
}

TEST(ServeSecurity, DigestAuthenticationOnAnAddressOtherThanTheDefault) {
    vrtest::TempDir dir;
    // The space checks that the password is taken whole from the file's line. It also has to stay
    // inside the quotes of the shell command below, whose output is cut to the 32 hex digits
    // without the newline.
    const std::string password = "s3cret pass";
    // Plain, and as htdigest writes it (MD5 of "user:realm:password").
    const std::string ha1 =
        vrtest::runCommand("printf '%s' 'cam:vrcamera:" + password + "' | md5sum | cut -c1-32").output.substr(0, 32);
    // Each kind of file is tried on its own loopback address, neither of them the default
    // 127.0.0.1. The second one also opens with a # line, which must not be taken for the
    // credentials.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"127.0.0.2:0", authFile(dir, "plain", "cam:" + password, 0600)},
        {"127.0.0.3:0", authFile(dir, "htdigest", "# made by htdigest\ncam:vrcamera:" + ha1, 0600)},
    };
    for (const auto& f : files) {
        vrtest::ServeProcess::Options o;
        o.listen = f.first;
        o.args = {"--auth-file", f.second};
        vrtest::ServeProcess serve(o);
        ASSERT_TRUE(serve.start()) << serve.log();
        struct Case {
            std::string method, path, credentials;
            long status;
        };
        // Nothing has been photographed yet, so 401 and not 404 for the picture shows that
        // credentials are checked before the file is looked up. substr(1) gives a password that
        // lacks only its first letter.
        const std::vector<Case> cases = {
            {"GET", "/osc/info", "", 401},
            {"GET", "/osc/info", "cam:wrong", 401},
            {"GET", "/osc/info", "other:" + password, 401},
            {"GET", "/osc/info", "cam:" + password, 200},
            {"POST", "/osc/state", "", 401},
            {"POST", "/osc/state", "cam:" + password.substr(1), 401},
            {"POST", "/osc/state", "cam:" + password, 200},
            {"GET", "/files/IMG_000001.jpg", "", 401},
            {"GET", "/preview.mjpeg", "", 401},
            {"GET", "/", "", 401},
        };
        for (const Case& c : cases) {
            vrtest::HttpRequest r;
            r.method = c.method;
            r.url = serve.url(c.path);
            r.userPassword = c.credentials;
            if (c.method == "POST") r.headers = {"X-XSRF-Protected: 1"};
            const auto a = vrtest::http(r);
            EXPECT_EQ(a.status, c.status) << f.second << " " << c.method << " " << c.path << " " << c.credentials;
            // Without credentials http() sets up no Digest exchange, so the answer is the server's
            // first one and must carry the challenge with the realm the htdigest line was hashed
            // for.
            if (c.credentials.empty()) {
                EXPECT_NE(a.header("www-authenticate").find("Digest realm=\"vrcamera\""), std::string::npos);
            }
        }
        // 130 is 128 + 2, SIGINT. The log is searched only after the stop, when it also holds
        // whatever the server printed on its way out.
        EXPECT_EQ(serve.stop(), 130) << serve.log();
        EXPECT_EQ(serve.log().find(password), std::string::npos) << "the password is never printed";
    }
}

TEST(ServeSecurity, OversizedRequestsAreRefusedAndOthersGoOn) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    // Spaces after a JSON value are legal, so this padding leaves the command valid and its size,
    // a little over 100 KiB, is the only reason to refuse it.
    const std::string big(100 * 1024, ' ');
    vrtest::HttpRequest body;
    body.method = "POST";
    body.url = serve.url("/osc/commands/execute");
    body.headers = {"X-XSRF-Protected: 1"};
    body.body = R"({"name":"camera.reset"})" + big;
    const auto tooLarge = vrtest::http(body);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.json()["state"], "error");

    // A body without a length that grows past the limit: the connection is closed.
    RawClient chunked("127.0.0.1", serve.port());
    ASSERT_TRUE(chunked.connected());
    std::string request = "POST /osc/commands/execute HTTP/1.1\r\nHost: 127.0.0.1\r\nX-XSRF-Protected: 1\r\n"
                          "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 0x1000 = 4096 bytes, so 40 of them make 163840. The closing chunk of size 0 is
    // left out: the server cannot wait for the end of the body but has to act on what has arrived.
    for (int i = 0; i < 40; ++i) request += "1000\r\n" + std::string(4096, ' ') + "\r\n";
    // The result is ignored on purpose: the server may close before it has taken everything, and a
    // failed send is then as good as a complete one.
    chunked.send(request);
    EXPECT_TRUE(chunked.closedWithin(5000));

    vrtest::HttpRequest headers;
    headers.url = serve.url("/osc/info");
    headers.headers = {"X-Padding: " + std::string(80 * 1024, 'a')};
    const auto hugeHeaders = vrtest::http(headers);
    // A bare disconnect would give status 0, so this asks for a real error answer to the 80 KiB
    // header.
    EXPECT_GE(hugeHeaders.status, 400);
    EXPECT_NE(hugeHeaders.status, 200);

    vrtest::HttpRequest deep;
    deep.method = "POST";
    deep.url = serve.url("/osc/commands/execute");
    deep.headers = {"X-XSRF-Protected: 1"};
    // Brackets that match, 20000 deep but only 40000 bytes long: the refusal has to come from
    // handling the JSON, which must survive the depth, and has to be a proper error answer.
    deep.body = std::string(20000, '[') + std::string(20000, ']');
    EXPECT_EQ(vrtest::http(deep).json()["error"]["code"], "invalidParameterValue");

    EXPECT_EQ(vrtest::get(serve.url("/osc/info")).status, 200);
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeSecurity, ClientsThatLeaveMidwayHarmNobody) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    const auto started = vrtest::execute(serve, "camera.takePicture");
    const auto done = vrtest::waitDone(serve, started.json().value("id", ""));
    const std::string url = done.json()["results"].value("fileUrl", "");
    const std::string path = url.substr(url.find("/files/"));
    // The current fingerprint leaves checkForUpdates below with nothing new to report, so its
    // client can leave while the request is still waiting.
    const std::string fingerprint = vrtest::postJson(serve.url("/osc/state"), nullptr).json()["fingerprint"];
    // These leave in different states: a whole file, a range and an endless stream being sent, an
    // update being waited for, and a body of which 4 of the 500 announced bytes arrive.
    const std::vector<std::string> requests = {
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=1000-\r\n\r\n",
        "GET /preview.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "POST /osc/checkForUpdates HTTP/1.1\r\nHost: 127.0.0.1\r\nX-XSRF-Protected: 1\r\nContent-Length: 50\r\n\r\n"
        "{\"stateFingerprint\":\"" + fingerprint + "\",\"waitTimeout\":2}   ",
        "POST /osc/commands/execute HTTP/1.1\r\nHost: 127.0.0.1\r\nX-XSRF-Protected: 1\r\nContent-Length: 500\r\n\r\n{\"na",
    };
    for (int round = 0; round < 3; ++round) {
        for (const std::string& r : requests) {
            RawClient c("127.0.0.1", serve.port());
            ASSERT_TRUE(c.connected());
            c.send(r);
            // Time for the server to begin its answer before the client's destructor closes the
            // socket.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }  // gone, mid-answer
    }
    // Longer than the waitTimeout of 2 s, so that an abandoned update request has run out before
    // the state is examined.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(vrtest::get(serve.url("/osc/info")).status, 200);
    // substr(6) drops "/files" and keeps the slash: "/files/IMG_000001.jpg" becomes
    // "/IMG_000001.jpg" in the media folder.
    EXPECT_EQ(vrtest::get(url).body, vrtest::readFile(serve.mediaDir() + path.substr(6)));
    const json st = vrtest::postJson(serve.url("/osc/state"), nullptr).json()["state"];
    EXPECT_EQ(st["_previewViewers"], 0);
    EXPECT_EQ(st["_captureStatus"], "idle");
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeSecurity, SlowAndIdleClientsAreDroppedWhileOthersAndTheRecordingGoOn) {
    vrtest::ServeProcess::Options o;
    // Short limits keep the test quick, and its numbers hang on them: the waits below must outlast
    // 2 s of idleness, and the clients of the first part must stay below 8 connections.
    o.args = {"--idle-timeout", "2", "--max-connections", "8"};
    vrtest::ServeProcess serve(o);
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_TRUE(recordVideo(serve));

    // A slowloris: a header byte every 400 ms, then nothing.
    auto slow = std::async(std::launch::async, [&] {
        RawClient c("127.0.0.1", serve.port());
        c.send("POST /osc/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
        // Five bytes 400 ms apart keep the request unfinished for 2 s, as long as the idle
        // timeout. The clock for the drop starts only after the last one.
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            c.send("a");
        }
        const auto quiet = Clock::now();
        const bool closed = c.closedWithin(6000);
        // A connection that was never closed becomes the longest possible duration, so the
        // comparison with 5 s fails without a separate flag.
        return closed ? Clock::now() - quiet : std::chrono::steady_clock::duration::max();
    });
    // A viewer that never reads what it asked for.
    RawClient stalled("127.0.0.1", serve.port());
    stalled.send("GET /preview.mjpeg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto viewersNow = [&] {
        return vrtest::postJson(serve.url("/osc/state"), nullptr).json()["state"]["_previewViewers"].get<int>();
    };
    // The preview starts on its own connection, so the count may lag behind the request; up to 30
    // tries 100 ms apart allow for that.
    for (int i = 0; i < 30 && viewersNow() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(viewersNow(), 1);
    // Meanwhile four clients poll the state.
    std::atomic<int> answered{0}, failed{0};
    std::atomic<int64_t> slowestMs{0};
    std::vector<std::thread> pollers;
    // With the slow client and the stalled viewer these make six connections at most, below the
    // cap of 8, so a failed poll cannot be blamed on the cap.
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                const auto at = Clock::now();
                const auto r = vrtest::postJson(serve.url("/osc/state"), nullptr);
                const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - at).count();
                (r.status == 200 ? answered : failed)++;
                int64_t seen = slowestMs;
                // Keeps the maximum over all threads without a lock. When another thread gets in
                // first, the exchange reloads `seen`: with ms = 55 and a new value of 70 the loop
                // ends and 70 stays; with 40 it tries again.
                while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // The counters are final only after the joins: 4 threads with 20 polls each make 80.
    for (auto& t : pollers) t.join();
    EXPECT_EQ(answered, 80);
    EXPECT_EQ(failed, 0);
    EXPECT_LT(slowestMs, 1000) << "slowest state answer";
    const auto dropped = slow.get();
    EXPECT_LT(dropped, std::chrono::seconds(5)) << "the slow client is dropped after the idle timeout";
    // The viewer that reads nothing stops counting once it is dropped.
    const auto viewerDeadline = Clock::now() + std::chrono::seconds(8);
    int viewers = -1;
    // The count is read before the clock is looked at, so `viewers` holds a real answer even if
    // the deadline has already passed.
    while ((viewers = viewersNow()) != 0 && Clock::now() < viewerDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(viewers, 0) << "the stalled viewer is dropped";

    // Idle connections up to the cap: a new client is turned away until the
    // idle ones time out, then served again.
    std::vector<std::unique_ptr<RawClient>> idle;
    // These take all 8 places and send nothing. They stay open on this side until the test ends,
    // so only the server can free the places.
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>("127.0.0.1", serve.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    vrtest::HttpRequest turnedAway;
    turnedAway.url = serve.url("/osc/info");
    // Shorter than the idle timeout of 2 s, so the first try ends while the idle connections still
    // hold their places. An error answer and no answer at all (status 0) both count as turned
    // away.
    turnedAway.timeoutMs = 1000;
    EXPECT_NE(vrtest::http(turnedAway).status, 200);
    const auto until = Clock::now() + std::chrono::seconds(8);
    long status = 0;
    while (status != 200 && Clock::now() < until) {
        status = vrtest::http(turnedAway).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(status, 200);

    // The recording did not lose a frame to any of it.
    EXPECT_EQ(stopRecording(serve), "");
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

}  // namespace
