// Downloads from `vrcam serve`: a 1 GB file of the media folder fetched over
// loopback, against libcurl's file:// read of the same file and (when nginx
// is installed) nginx's sendfile of it over loopback, alternately, in one
// run. Prints each speed and the ratios of the medians.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "BenchTempDir.h"
#include "ServerBenchProcess.h"

namespace {

// Speed in millions of bytes per second, or 0 when the byte count is wrong. Each call uses a new
// handle, so the time includes setting up the connection.
double fetchMBps(const std::string& url, uint64_t expected) {
    CURL* curl = curl_easy_init();
    uint64_t bytes = 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &serverbench::discard);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
    const auto at = std::chrono::steady_clock::now();
    curl_easy_perform(curl);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
    curl_easy_cleanup(curl);
    // The count stands in for curl's return code: a broken transfer, or an error page of another
    // length, is reported and scores 0.
    if (bytes != expected) {
        std::fprintf(stderr, "server_download_bench: %s gave %llu bytes of %llu\n", url.c_str(),
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(expected));
        return 0;
    }
    // For the default file, 1073741824 bytes in 0.5 s give about 2147 MB/s.
    return bytes / s / 1e6;
}

// A free loopback port (bound and let go; good enough for a benchmark).
int freePort() {
    // The port is left at 0 in the address, which makes the kernel pick a free one at bind;
    // getsockname then reads back which it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// nginx serving `media` with sendfile, as the loopback reference; -1 when
// there is no nginx.
pid_t startNginx(const std::string& dir, int port) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) return -1;
    std::filesystem::create_directory(dir + "/nginx");
    std::ofstream conf(dir + "/nginx/nginx.conf");
    const std::string t = dir + "/nginx";
    // With "daemon off" nginx stays the very process forked below, so the pid returned is the one
    // to signal and wait for. Its pid file, log and temporary paths all lie in the bench's own
    // folder.
    conf << "daemon off; worker_processes 1; pid " << t << "/nginx.pid; error_log " << t << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http { access_log off; sendfile on; client_body_temp_path " << t << "; proxy_temp_path " << t
         << "; fastcgi_temp_path " << t << "; uwsgi_temp_path " << t << "; scgi_temp_path " << t << ";\n"
         << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/media; } }\n";
    // Closed before the fork, so that the whole configuration is on disk when nginx opens it.
    conf.close();
    const pid_t pid = ::fork();
    // If the exec fails, _exit ends the child at once, without running the parent's exit handlers
    // or flushing its copied stdio buffers.
    if (pid == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-c", (t + "/nginx.conf").c_str(), "-p", t.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A fixed pause for nginx to begin listening; nothing here checks that it has. A failed fork
    // gives -1, which the caller treats like a missing nginx.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
}

// v must not be empty, so at least one round is needed. Five rounds give index 2; an even count
// gives the upper middle value.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    // The first argument is the file's size in blocks of 1 MiB, the second the number of rounds.
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    BenchTempDir temp("server_download_bench");
    if (temp.path().empty()) {
        std::fprintf(stderr, "server_download_bench: no temporary folder\n");
        return 1;
    }
    const std::string dir = temp.path();
    ::chmod(dir.c_str(), 0755);  // nginx's workers read it as another user
    std::filesystem::create_directory(dir + "/media");
    const std::string file = dir + "/media/VID_000001.mp4";
    {
        // One block of random bytes from a fixed seed, written again and again: the content is the
        // same in every run without generating a gigabyte of it.
        std::vector<char> block(1 << 20);
        std::mt19937 rng(1);
        for (char& c : block) c = static_cast<char>(rng());
        std::ofstream out(file, std::ios::binary);
        for (uint64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    // Read back from the disk, so the fetches are held to the size the file really has.
    const uint64_t size = std::filesystem::file_size(file);
    curl_global_init(CURL_GLOBAL_ALL);
    serverbench::ServeProcess serve(dir);
    if (!serve.start()) {
        std::fprintf(stderr, "server_download_bench: vrcam serve did not start\n");
        return 1;
    }
    const std::string http = serve.url("/files/VID_000001.mp4");
    const std::string local = "file://" + file;
    const int nginxPort = freePort();
    const pid_t nginx = startNginx(dir, nginxPort);
    const std::string reference = "http://127.0.0.1:" + std::to_string(nginxPort) + "/VID_000001.mp4";
    fetchMBps(local, size);  // into the page cache
    std::vector<double> viaHttp, viaFile, viaNginx;
    for (int i = 0; i < rounds; ++i) {
        viaFile.push_back(fetchMBps(local, size));
        viaHttp.push_back(fetchMBps(http, size));
        // Without nginx this vector stays empty, so each later use of it is behind the same test.
        if (nginx > 0) viaNginx.push_back(fetchMBps(reference, size));
        std::printf("round %d: vrcam serve %.0f MB/s, file:// %.0f MB/s", i + 1, viaHttp.back(), viaFile.back());
        if (nginx > 0) std::printf(", nginx %.0f MB/s", viaNginx.back());
        std::printf("\n");
    }
    serve.stop();
    // The test also protects the kill: a pid of -1 would send the signal to every process this
    // user may signal. The wait then reaps the child.
    if (nginx > 0) {
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
    }
    // The ratio is that of the two medians, not a median of ratios per round.
    const double h = median(viaHttp), f = median(viaFile);
    std::printf("%llu MB: vrcam serve over loopback median %.0f MB/s; file:// median %.0f MB/s; ratio %.2f (>= 0.8 "
                "wanted)\n",
                static_cast<unsigned long long>(megabytes), h, f, h / f);
    if (nginx > 0) {
        const double n = median(viaNginx);
        std::printf("nginx (sendfile) over loopback median %.0f MB/s: vrcam serve / nginx %.2f, nginx / file:// %.2f\n",
                    n, h / n, n / f);
    }
    curl_global_cleanup();
    return 0;
}
