// Downloads from `vrcam serve`: a 1 GB file of the media folder fetched over
// loopback, against libcurl's file:// read of the same file, alternately, in
// one run. Prints each speed and the ratio of the medians.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "ServerBenchProcess.h"

namespace {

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
    if (bytes != expected) {
        std::fprintf(stderr, "server_download_bench: %s gave %llu bytes of %llu\n", url.c_str(),
                     static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(expected));
        std::exit(1);
    }
    return bytes / s / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    char tmpl[] = "/tmp/server_download_bench_XXXXXX";
    const std::string dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/media");
    const std::string file = dir + "/media/VID_000001.mp4";
    {
        std::vector<char> block(1 << 20);
        std::mt19937 rng(1);
        for (char& c : block) c = static_cast<char>(rng());
        std::ofstream out(file, std::ios::binary);
        for (uint64_t i = 0; i < megabytes; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const uint64_t size = std::filesystem::file_size(file);
    curl_global_init(CURL_GLOBAL_ALL);
    serverbench::ServeProcess serve(dir);
    if (!serve.start()) {
        std::fprintf(stderr, "server_download_bench: vrcam serve did not start\n");
        return 1;
    }
    const std::string http = serve.url("/files/VID_000001.mp4");
    const std::string local = "file://" + file;
    fetchMBps(local, size);  // into the page cache
    std::vector<double> viaHttp, viaFile;
    for (int i = 0; i < rounds; ++i) {
        viaFile.push_back(fetchMBps(local, size));
        viaHttp.push_back(fetchMBps(http, size));
        std::printf("round %d: http %.0f MB/s, file:// %.0f MB/s\n", i + 1, viaHttp.back(), viaFile.back());
    }
    serve.stop();
    std::filesystem::remove_all(dir);
    const double h = median(viaHttp), f = median(viaFile);
    std::printf("%llu MB over loopback: median %.0f MB/s; file://: median %.0f MB/s; ratio %.2f (>= 0.8 wanted)\n",
                static_cast<unsigned long long>(megabytes), h, f, h / f);
    curl_global_cleanup();
    return 0;
}
