#pragma once
// Video frames and duration of an MP4 as ffprobe decodes them (shared by the
// server's tests and benchmarks).
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>

namespace vrtest {

struct DecodedVideo {
    double frames = 0;
    double durationSec = 0;
};

inline DecodedVideo decodedVideo(const std::string& mp4) {
    const std::string command = "ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                "stream=nb_read_frames:format=duration -of csv=p=0 '" + mp4 + "'";
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        ::pclose(p);
    }
    // "frames,\n...\nduration\n"
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream in(text);
    DecodedVideo d;
    double v = 0;
    in >> d.frames;
    while (in >> v) d.durationSec = v;
    return d;
}

}  // namespace vrtest
