#pragma once
// Video frames and duration of an MP4 as ffprobe decodes them (shared by the
// server's tests and benchmarks).
#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

namespace vrtest {

struct DecodedVideo {
    double frames = 0;
    double durationSec = 0;      // the video track's own span
    double fileDurationSec = 0;  // the whole file's, audio and motion included
    std::vector<double> timesSec;  // each decoded frame's presentation time
};

inline DecodedVideo decodedVideo(const std::string& mp4) {
    const std::string command = "ffprobe -v error -select_streams v:0 -show_entries "
                                "frame=best_effort_timestamp_time:stream=duration:format=duration -of flat '" +
                                mp4 + "'";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        ::pclose(p);
    }
    // Lines like: frames.frame.7.best_effort_timestamp_time="0.233333"
    DecodedVideo d;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        double v = 0;
        const bool number = static_cast<bool>(std::istringstream(value) >> v);
        if (key.rfind("frames.frame.", 0) == 0) {
            d.frames += 1;
            if (number) d.timesSec.push_back(v);
        } else if (number && key == "streams.stream.0.duration") {
            d.durationSec = v;
        } else if (number && key == "format.duration") {
            d.fileDurationSec = v;
        }
    }
    return d;
}

}  // namespace vrtest
