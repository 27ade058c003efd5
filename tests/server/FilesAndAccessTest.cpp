// Files of a running `vrcam serve`: ranged downloads, names that are not the
// camera's (traversal, links, odd names), the page's static files, and the
// rules of access: X-XSRF-Protected on POSTs, methods, CORS origins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "ServeProcess.h"

namespace {

using nlohmann::json;

// Starts a server process of its own for each test, with one foreign origin allowed and a small
// page folder, and talks to it over HTTP only. Tests may therefore put files into its folders
// without disturbing each other.
class FilesAndAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        vrtest::ServeProcess::Options o;
        o.args = {"--cors", "http://page.example:3000"};
        serve = std::make_unique<vrtest::ServeProcess>(o);
        // The page's folder, written before the server looks at it.
        vrtest::writeFile(serve->dir().makeDir("web") + "/index.html", "<!doctype html><title>camera</title>");
        ASSERT_TRUE(serve->start()) << serve->log();
    }
    // Every test also checks how the server ends. 130 is the usual status for an end by SIGINT
    // (128 + 2), so a crash during a test shows up here even if its answers were right.
    void TearDown() override { EXPECT_EQ(serve->stop(), 130) << serve->log(); }

    // A real picture of the camera in the media folder; its name.
    std::string picture() {
        // The command answers before the picture is finished, so its id is followed until it is
        // done and only then is the file's address read.
        const auto started = vrtest::execute(*serve, "camera.takePicture");
        const auto done = vrtest::waitDone(*serve, started.json().value("id", ""));
        const std::string url = done.json()["results"].value("fileUrl", "");
        // If there is no address, rfind gives npos, and npos + 1 wraps to 0: the result is an
        // empty name rather than an exception.
        return url.substr(url.rfind('/') + 1);
    }

    std::unique_ptr<vrtest::ServeProcess> serve;
};

TEST_F(FilesAndAccessTest, RangesGiveTheirBytesAndBadRangesAre416) {
    const std::string name = picture();
    ASSERT_FALSE(name.empty());
    const std::string bytes = vrtest::readFile(serve->mediaDir() + "/" + name);
    const size_t size = bytes.size();
    // The fixed ranges below reach up to byte 5999, so the picture has to be larger than that for
    // them to lie inside it.
    ASSERT_GT(size, 10000u);
    const std::string url = serve->url("/files/" + name);

    const auto whole = vrtest::get(url);
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    EXPECT_EQ(whole.header("content-length"), std::to_string(size));
    EXPECT_EQ(whole.header("content-type"), "image/jpeg");
    EXPECT_EQ(whole.header("accept-ranges"), "bytes");
    EXPECT_NE(whole.header("last-modified").find(" GMT"), std::string::npos);

    struct Case {
        std::string range;
        size_t first, last;
    };
    // Both ends are inclusive, so 5000-5999 is 1000 bytes. "-100" means the last 100 bytes, and an
    // end past the file is cut back: for a file of 20000 bytes, 19999-21000 gives the single byte
    // 19999.
    const std::vector<Case> parts = {
        {"bytes=0-99", 0, 99},
        {"bytes=5000-5999", 5000, 5999},
        {"bytes=-100", size - 100, size - 1},
        {"bytes=" + std::to_string(size - 10) + "-", size - 10, size - 1},
        {"bytes=" + std::to_string(size - 1) + "-" + std::to_string(size + 1000), size - 1, size - 1},
        {"bytes=0-0", 0, 0},
    };
    for (const Case& c : parts) {
        const auto r = vrtest::get(url, {"Range: " + c.range});
        EXPECT_EQ(r.status, 206) << c.range;
        EXPECT_EQ(r.body, bytes.substr(c.first, c.last - c.first + 1)) << c.range;
        EXPECT_EQ(r.header("content-range"),
                  "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/" + std::to_string(size))
            << c.range;
    }
    // None of these selects a byte: the first starts exactly at the size, one past the last byte,
    // the second lies beyond it, and the third asks for the last 0 bytes. The 416 still names the
    // size, so a client can ask again correctly.
    for (const std::string& bad : {"bytes=" + std::to_string(size) + "-", "bytes=" + std::to_string(size + 5) + "-" +
                                       std::to_string(size + 10), std::string("bytes=-0")}) {
        const auto r = vrtest::get(url, {"Range: " + bad});
        EXPECT_EQ(r.status, 416) << bad;
        EXPECT_EQ(r.header("content-range"), "bytes */" + std::to_string(size)) << bad;
    }
    // Not a single byte range: the whole file, as HTTP allows.
    for (const char* ignored : {"bytes=9-3", "lines=0-5", "bytes=0-1,5-6", "bytes=x-y"}) {
        const auto r = vrtest::get(url, {std::string("Range: ") + ignored});
        EXPECT_EQ(r.status, 200) << ignored;
        EXPECT_EQ(r.body.size(), size) << ignored;
    }
    // HEAD has to announce the same length as GET while sending no body.
    vrtest::HttpRequest head;
    head.method = "HEAD";
    head.url = url;
    const auto h = vrtest::http(head);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.header("content-length"), std::to_string(size));
    EXPECT_TRUE(h.body.empty());
}

TEST_F(FilesAndAccessTest, OnlyTheCamerasOwnFilesAndThePagesAreServed) {
    const std::string name = picture();
    const std::string media = serve->mediaDir();
    vrtest::writeFile(serve->dir().file("secret.txt"), "secret");
    // The link bears a name the camera could have given, so checking the name alone would let it
    // through; the file behind it has to be looked at as well. The directory below tests the same
    // for something that is no file.
    ASSERT_EQ(::symlink(serve->dir().file("secret.txt").c_str(), (media + "/IMG_000077.jpg").c_str()), 0);
    std::filesystem::create_directory(media + "/IMG_000078.jpg");
    // The opposite case: an ordinary file in the right folder, but with a name the camera does not
    // give.
    vrtest::writeFile(media + "/notes.jpg", "not the camera's");
    ASSERT_EQ(::symlink(serve->dir().file("secret.txt").c_str(), (serve->dir().file("web") + "/leak.html").c_str()), 0);
    vrtest::writeFile(serve->dir().file("web") + "/.hidden", "hidden");

    // Covers plain and percent-encoded dots and slashes, an encoded zero byte, a number with too
    // few digits, and the links and hidden file made above. Each gets a plain 404, the same as a
    // name that does not exist, so the answer does not tell whether something is there.
    for (const std::string& path :
         {std::string("/files/../secret.txt"), std::string("/files/%2e%2e/secret.txt"), std::string("/files/..%2fsecret.txt"),
          std::string("/files/") + name + "/..", std::string("/files/IMG_000077.jpg"), std::string("/files/IMG_000078.jpg"),
          std::string("/files/notes.jpg"), std::string("/files/"), std::string("/files/IMG_000001.jpg%00.txt"),
          std::string("/files/%2fetc%2fpasswd"), std::string("/files/IMG_1.jpg"), std::string("/thumbs/../secret.txt"),
          std::string("/thumbs/IMG_000077.jpg"), std::string("/../secret.txt"), std::string("/%2e%2e/secret.txt"),
          std::string("/leak.html"), std::string("/.hidden"), std::string("/nothing.js")}) {
        const auto r = vrtest::get(serve->url(path));
        EXPECT_EQ(r.status, 404) << path << ": " << r.body.substr(0, 80);
        // The word is the file's content but also part of some of the paths, so an error text that
        // repeated the requested path would fail here too.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    }
    EXPECT_EQ(vrtest::get(serve->url("/files/" + name)).status, 200);
    const auto page = vrtest::get(serve->url("/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html;charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><title>camera</title>");
    EXPECT_EQ(vrtest::get(serve->url("/index.html")).body, page.body);
}

TEST_F(FilesAndAccessTest, CachesKeepOnlyThePagesHashedAssets) {
    // Written while the server is already running, so the page's files must be looked up at each
    // request and not listed once at the start.
    vrtest::writeFile(serve->dir().makeDir("web/assets") + "/app.js", "export {};");
    const std::string name = picture();
    struct Case {
        const char* method;
        std::string path;
        std::vector<std::string> headers;
        long status;
        const char* cacheControl;  // "" : none
    };
    const std::vector<std::string> xsrf = {"X-XSRF-Protected: 1"};
    // API answers are never stored, refusals included. The page is checked again on each use, even
    // with a query. Only an existing file under /assets asked for with ?v= may be kept for
    // 31536000 s, which is 365 days. The same query on a missing asset must not be, or a browser
    // could hold on to the 404 for a year. Pictures and thumbnails carry no such header.
    const std::vector<Case> cases = {
        {"GET", "/osc/info", {}, 200, "no-store"},
        {"POST", "/osc/state", xsrf, 200, "no-store"},
        {"POST", "/osc/state", {}, 403, "no-store"},
        {"POST", "/osc/commands/execute", xsrf, 400, "no-store"},
        {"GET", "/osc/state", {}, 405, "no-store"},
        {"GET", "/", {}, 200, "no-cache"},
        {"GET", "/index.html", {}, 200, "no-cache"},
        {"GET", "/index.html?v=1", {}, 200, "no-cache"},
        {"GET", "/assets/app.js", {}, 200, "no-cache"},
        {"GET", "/assets/app.js?v=0123abcd", {}, 200, "public, max-age=31536000, immutable"},
        {"GET", "/assets/none.js?v=0123abcd", {}, 404, "no-cache"},
        {"GET", "/files/" + name, {}, 200, ""},
        {"GET", "/thumbs/" + name, {}, 200, ""},
    };
    for (const Case& c : cases) {
        vrtest::HttpRequest r;
        r.method = c.method;
        r.url = serve->url(c.path);
        r.headers = c.headers;
        if (std::string(c.method) == "POST") r.body = "{}";
        const auto a = vrtest::http(r);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.header("cache-control"), c.cacheControl) << c.method << " " << c.path;
    }
}

TEST_F(FilesAndAccessTest, PostsNeedXsrfProtectedAndTheRightMethod) {
    for (const char* endpoint : {"/osc/state", "/osc/checkForUpdates", "/osc/commands/execute", "/osc/commands/status"}) {
        // A missing header and one with the value 0 are refused alike. A browser lets a foreign
        // page send this header only after a preflight, which is what makes requiring it useful.
        for (const std::string& header : {std::string(), std::string("X-XSRF-Protected: 0")}) {
            vrtest::HttpRequest r;
            r.method = "POST";
            r.url = serve->url(endpoint);
            // A complete command, so that at the execute endpoint the 403 can only come from the
            // header and not from a bad body.
            r.body = R"({"name":"camera.reset"})";
            if (!header.empty()) r.headers = {header};
            const auto a = vrtest::http(r);
            EXPECT_EQ(a.status, 403) << endpoint << " " << header;
            EXPECT_EQ(a.json()["state"], "error") << endpoint;
        }
        EXPECT_EQ(vrtest::get(serve->url(endpoint)).status, 405) << endpoint;
    }
    // Sent without the protection header and still expected to give 405, so the method is judged
    // before the header for this path.
    vrtest::HttpRequest put;
    put.method = "PUT";
    put.url = serve->url("/files/IMG_000001.jpg");
    put.body = "x";
    EXPECT_EQ(vrtest::http(put).status, 405);
    vrtest::HttpRequest postInfo;
    postInfo.method = "POST";
    postInfo.url = serve->url("/osc/info");
    // With the header present, the method is the only thing left to refuse.
    postInfo.headers = {"X-XSRF-Protected: 1"};
    EXPECT_EQ(vrtest::http(postInfo).status, 405);
}

TEST_F(FilesAndAccessTest, WithoutAuthenticationOnlyThisMachinesNamesAreAnswered) {
    const std::string port = std::to_string(serve->port());
    // The port may be left out, and the IPv6 loopback address counts as this machine as well.
    for (const std::string& host : {"127.0.0.1:" + port, "localhost:" + port, std::string("localhost"), "[::1]:" + port})
        EXPECT_EQ(vrtest::get(serve->url("/osc/info"), {"Host: " + host}).status, 200) << host;
    for (const std::string& host : {"camera.evil.example:" + port, std::string("10.0.0.5"), "127.0.0.1.evil.example:" + port})
        EXPECT_EQ(vrtest::get(serve->url("/osc/info"), {"Host: " + host}).status, 403) << host;
    vrtest::HttpRequest rebound;
    rebound.method = "POST";
    rebound.url = serve->url("/osc/commands/execute");
    // A page from elsewhere whose name was pointed at this machine would count as same-origin in
    // the browser and could send the protection header. Its Host still carries its own name, so
    // that alone has to stop the request, here one that would delete every file.
    rebound.headers = {"Host: camera.evil.example", "X-XSRF-Protected: 1"};
    rebound.body = R"({"name":"camera.delete","parameters":{"fileUrls":["all"]}})";
    EXPECT_EQ(vrtest::http(rebound).status, 403);
}

TEST_F(FilesAndAccessTest, CrossOriginReadsOnlyForConfiguredOrigins) {
    const auto allowed = vrtest::get(serve->url("/osc/info"), {"Origin: http://page.example:3000"});
    EXPECT_EQ(allowed.header("access-control-allow-origin"), "http://page.example:3000");
    const auto other = vrtest::get(serve->url("/osc/info"), {"Origin: http://evil.example"});
    // The request itself is answered. It is the missing header that makes the browser keep the
    // answer from the page.
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);

    vrtest::HttpRequest preflight;
    preflight.method = "OPTIONS";
    preflight.url = serve->url("/osc/commands/execute");
    // A browser asks this before the real POST and does not send the protection header itself,
    // only its name, so the server must answer without requiring it.
    preflight.headers = {"Origin: http://page.example:3000", "Access-Control-Request-Method: POST",
                         "Access-Control-Request-Headers: x-xsrf-protected, content-type"};
    const auto p = vrtest::http(preflight);
    EXPECT_EQ(p.status, 204);
    EXPECT_EQ(p.header("access-control-allow-origin"), "http://page.example:3000");
    EXPECT_NE(p.header("access-control-allow-headers").find("X-XSRF-Protected"), std::string::npos);
    // Replaces only the origin, the first header in the list, so the refusal can have no other
    // cause.
    preflight.headers[0] = "Origin: http://evil.example";
    const auto refused = vrtest::http(preflight);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.headers.count("access-control-allow-origin"), 0u);
}

}  // namespace
