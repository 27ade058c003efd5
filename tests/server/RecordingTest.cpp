// Recordings of a running `vrcam serve`: the MP4 as ffprobe and ffmpeg read
// it (every delivered frame found in the decoded file), the live preview read by ffmpeg
// over GET and POST while it records, a full disk reported in the state and
// by the stop, and SIGTERM (Ctrl-C in the other suites) finishing the file.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "ServeProcess.h"

namespace {

using nlohmann::json;
using vrtest::execute;

// Two lower-case digits for each byte, the high half first: "{" is 0x7b and becomes "7b". ffmpeg
// takes its -post_data option in this form.
std::string hexOf(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    // The bytes are read as unsigned, because a negative char would give an index before the start
    // of the table.
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// ffmpeg reads `count` frames of the preview into `prefix`NN.jpg; its output.
vrtest::CommandResult readPreview(const vrtest::ServeProcess& s, bool post, int count, const std::string& prefix) {
    // The timeout turns a stalled stream into a failed exit code instead of a hanging test. With
    // -v error ffmpeg prints nothing but errors, and the 2>&1 at the end brings them into the
    // result for the failure message.
    std::string cmd = "timeout 30 ffmpeg -nostdin -v error -f mpjpeg ";
    if (post) {
        // The header lines must be separated by a real CR and LF. The C++ string holds them as
        // backslash sequences, and the shell's printf turns them into the two bytes.
        cmd += "-method POST -headers \"$(printf 'X-XSRF-Protected: 1\\r\\nContent-Type: application/json')\" "
               "-post_data " + hexOf(R"({"name":"camera.getLivePreview"})") + " -i '" + s.url("/osc/commands/execute") + "'";
    } else {
        cmd += "-i '" + s.url("/preview.mjpeg") + "'";
    }
    // image2 numbers its files from 1 with two digits, so a count of 15 and the prefix "get" give
    // get01.jpg to get15.jpg.
    cmd += " -frames:v " + std::to_string(count) + " -f image2 '" + prefix + "%02d.jpg' 2>&1";
    return vrtest::runCommand(cmd);
}

// The result looks like "640,320\n", line end included, and callers compare it in that form.
std::string sizeOf(const std::string& jpeg) {
    return vrtest::runCommand("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + jpeg + "'").output;
}

// Sets mode, recording size and preview size in one command. The preview is fixed at 640 by 320
// whatever the recording's size, and that is what the viewers' pictures are checked for.
bool setVideo(const vrtest::ServeProcess& s, int w, int h) {
    return execute(s, "camera.setOptions",
                   {{"options",
                     {{"captureMode", "video"},
                      {"fileFormat", {{"type", "mp4"}, {"width", w}, {"height", h}}},
                      {"previewFormat", {{"width", 640}, {"height", 320}, {"framerate", 30}}}}}})
               .status == 200;
}

// The inner object with the camera's values, without the fingerprint around it.
json state(const vrtest::ServeProcess& s) { return vrtest::postJson(s.url("/osc/state"), nullptr).json()["state"]; }

TEST(ServeRecording, RecordsAnMp4WhileThePreviewRunsOverGetAndPost) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_TRUE(setVideo(serve, 1280, 640));
    const auto started = execute(serve, "camera.startCapture");
    ASSERT_EQ(started.status, 200) << started.body;
    // Unlike a picture, this command is done as soon as the recording runs, so there is no id to
    // wait for. The recording goes on until stopCapture.
    EXPECT_EQ(started.json()["state"], "done");

    const std::string dir = serve.dir().path();
    // Both viewers read at the same time, each in its own thread, while the recording runs.
    // Different prefixes keep their files apart.
    auto viaGet = std::async(std::launch::async, [&] { return readPreview(serve, false, 15, dir + "/get"); });
    auto viaPost = std::async(std::launch::async, [&] { return readPreview(serve, true, 10, dir + "/post"); });
    const auto got = viaGet.get();
    const auto posted = viaPost.get();
    EXPECT_EQ(got.exitCode, 0) << got.output;
    EXPECT_EQ(posted.exitCode, 0) << posted.output;
    // The first and the last picture of each viewer: the size must be right from the start, and
    // the last file exists only if all frames arrived.
    for (const std::string& f : {dir + "/get01.jpg", dir + "/get15.jpg", dir + "/post01.jpg", dir + "/post10.jpg"})
        EXPECT_EQ(sizeOf(f), "640,320\n") << f;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    json st;
    // Leaves the loop after two recorded seconds or at the deadline, with the last state in `st`.
    // The readers may have taken that long already, and then it ends at once.
    while ((st = state(serve))["_recordedSeconds"].get<int>() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The recording must still run although both viewers have come and gone.
    EXPECT_EQ(st["_captureStatus"], "shooting");
    const auto stopped = execute(serve, "camera.stopCapture");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const std::string url = stopped.json()["results"]["fileUrls"][0];
    EXPECT_EQ(state(serve)["_latestFileUrl"], url);

    const auto file = vrtest::get(url);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-type"), "video/mp4");
    const std::string mp4 = serve.dir().file("download.mp4");
    vrtest::writeFile(mp4, file.body);
    const auto streams = vrtest::runCommand("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,width,"
                                            "height -of compact=p=0 '" + mp4 + "'");
    // The compact form joins the fields with "|" in ffprobe's own order, so this one string
    // requires all four values to belong to the same stream.
    EXPECT_NE(streams.output.find("codec_name=h264|codec_tag_string=avc1|width=1280|height=640"), std::string::npos)
        << streams.output;
    EXPECT_NE(streams.output.find("codec_name=aac"), std::string::npos) << streams.output;
    // This track is looked for by its tag and not by a codec name.
    EXPECT_NE(streams.output.find("codec_tag_string=camm"), std::string::npos) << streams.output;
    // Frames and duration as decoded: the camera's 30 fps, none lost to the viewers.
    EXPECT_EQ(vrtest::recordingProblems(stopped.json()["results"], mp4), "");
    // Decodes the whole file and throws the result away. Damage in the middle shows up here,
    // though ffprobe's look at the streams could miss it.
    EXPECT_EQ(vrtest::runCommand("ffmpeg -nostdin -v error -i '" + mp4 + "' -f null - 2>&1").output, "");

    // Without a recording the preview comes from a preview session.
    const auto after = readPreview(serve, false, 3, dir + "/idle");
    EXPECT_EQ(after.exitCode, 0) << after.output;
    EXPECT_EQ(sizeOf(dir + "/idle03.jpg"), "640,320\n");
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeRecording, ASecondLongRecordingHasAThumbnail) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_EQ(execute(serve, "camera.setOptions", {{"options", {{"captureMode", "video"}}}}).status, 200);
    // A recording holds frames from the camera's first one on, which comes a
    // while after the start: wait for it before the second counts.
    ASSERT_EQ(execute(serve, "camera.startCapture").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto list = execute(serve, "camera.listFiles", {{"fileType", "video"}, {"entryCount", 1}});
        // The file is listed while it is still being written, so its growing size tells when
        // frames have arrived. A missing size counts as 0 and the wait goes on.
        if (list.json()["results"]["entries"][0].value("size", 0) > 100000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto stopped = execute(serve, "camera.stopCapture");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    // Without a written frame there is nothing to make a thumbnail from. This check separates that
    // case from a fault in the thumbnails.
    EXPECT_GT(stopped.json()["results"]["_frames"]["written"].get<int>(), 0) << stopped.body;
    const std::string url = stopped.json()["results"]["fileUrls"][0];
    const std::string name = url.substr(url.rfind('/') + 1);

    // The size asked for is the width and the height is half of it: 256 gives 256 by 128, and 64
    // gives 64 by 32.
    for (int size : {256, 64}) {
        SCOPED_TRACE(size);
        const auto thumb = vrtest::get(serve.url("/thumbs/" + name + "?size=" + std::to_string(size)));
        ASSERT_EQ(thumb.status, 200) << thumb.body;
        EXPECT_EQ(thumb.header("content-type"), "image/jpeg");
        const std::string jpeg = serve.dir().file("thumb" + std::to_string(size) + ".jpg");
        vrtest::writeFile(jpeg, thumb.body);
        const auto exif = vrtest::runCommand("exiftool -s -s -s -FileType -ImageWidth -ImageHeight '" + jpeg + "'");
        EXPECT_EQ(exif.output, "JPEG\n" + std::to_string(size) + "\n" + std::to_string(size / 2) + "\n");
        // exiftool reads the file's headers, while ffmpeg decodes the picture, so a truncated JPEG
        // is found here.
        EXPECT_EQ(vrtest::runCommand("ffmpeg -nostdin -v error -i '" + jpeg + "' -f null - 2>&1").output, "");
    }
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeRecording, ThePreviewGoesOnWhileAPictureIsTaken) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    auto viewer = std::async(std::launch::async, [&] {
        vrtest::HttpRequest r;
        r.url = serve.url("/preview.mjpeg");
        r.timeoutMs = 4000;  // the stream goes on; what came by then is kept
        return vrtest::http(r);
    });
    // Lets the stream get going first, so that there are parts from before, during and after the
    // picture within the viewer's four seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto started = execute(serve, "camera.takePicture");
    EXPECT_EQ(vrtest::waitDone(serve, started.json().value("id", "")).json()["state"], "done");
    const std::string stream = viewer.get().body;
    // The parts' hand-over times: no gap while the picture was made.
    std::vector<double> sent;
    const std::string key = "X-Frame-Sent-Ms: ";
    // Each search starts one character after the last hit and so finds the next part's header.
    // atof stops at the line end behind the number. The JPEG bytes in between do no harm, as
    // std::string searches by length and not up to a zero byte.
    for (size_t p = stream.find(key); p != std::string::npos; p = stream.find(key, p + 1))
        sent.push_back(std::atof(stream.c_str() + p + key.size()));
    // At 30 frames per second four seconds would hold about 120 parts. Half of that leaves room
    // for the start of the stream.
    ASSERT_GT(sent.size(), 60u) << "parts in 4 s";
    double gap = 0;
    // The largest distance between neighbours: times of 100, 133 and 700 give 33 and 567, and the
    // 567 would fail the limit of 500.
    for (size_t i = 1; i < sent.size(); ++i) gap = std::max(gap, sent[i] - sent[i - 1]);
    EXPECT_LT(gap, 500) << "ms without a frame";
    // Each part also says when its preview buffer reached the server: before
    // the part was handed on, and not long before while frames flow.
    std::vector<double> arrived;
    const std::string arrivedKey = "X-Frame-Arrived-Ms: ";
    for (size_t p = stream.find(arrivedKey); p != std::string::npos; p = stream.find(arrivedKey, p + 1))
        arrived.push_back(std::atof(stream.c_str() + p + arrivedKey.size()));
    // Equal counts let the same index stand for the same part in both lists.
    ASSERT_EQ(arrived.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        // The extra millisecond allows for rounding of the two times.
        EXPECT_LE(arrived[i], sent[i] + 1) << "part " << i;
        EXPECT_LT(sent[i] - arrived[i], 1000) << "part " << i;
    }
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeRecording, AFullDiskIsReportedInTheStateAndByTheStop) {
    vrtest::ServeProcess::Options o;
    // The full disk is imitated by a limit of 3 MiB, or 3145728 bytes, on the size of a file, so
    // the test needs no disk of its own.
    o.fileSizeLimit = 3 * 1024 * 1024;
    vrtest::ServeProcess serve(o);
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_TRUE(setVideo(serve, 1920, 960));
    ASSERT_EQ(execute(serve, "camera.startCapture").status, 200);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    json st;
    // No stop is sent here: the recording has to end by itself when a write fails, and the state
    // is where a client learns of it. If the deadline ends the loop, the next check fails.
    while (!(st = state(serve)).contains("_lastError") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(st.contains("_lastError")) << st << serve.log();
    EXPECT_EQ(st["_captureStatus"], "idle");
    EXPECT_EQ(st["_lastError"]["code"], "unexpected");
    const std::string message = st["_lastError"]["message"];
    EXPECT_NE(message.find("could not be written"), std::string::npos) << message;
    // The recording is already over, yet the stop answers with the reason it failed and not with
    // "disabledCommand", as it would if none had run. The text must match the one in the state.
    const auto stop = execute(serve, "camera.stopCapture");
    EXPECT_EQ(stop.status, 503);
    EXPECT_EQ(stop.json()["state"], "error");
    EXPECT_EQ(stop.json()["error"]["message"], message);
    // What was written before stays readable.
    const std::string name = message.substr(message.find("VID_"), 14);
    const auto streams = vrtest::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" +
                                            serve.mediaDir() + "/" + name + "'");
    EXPECT_NE(streams.output.find("h264"), std::string::npos) << streams.output;
    EXPECT_EQ(serve.stop(), 130) << serve.log();
}

TEST(ServeRecording, SigtermFinishesTheRecordingEndsTheStreamsAndExits130) {
    vrtest::ServeProcess serve;
    ASSERT_TRUE(serve.start()) << serve.log();
    ASSERT_TRUE(setVideo(serve, 1280, 640));
    ASSERT_EQ(execute(serve, "camera.startCapture").status, 200);
    auto viewer = std::async(std::launch::async, [&] {
        vrtest::HttpRequest r;
        r.url = serve.url("/preview.mjpeg");
        // Longer than the pause and the 15 seconds allowed for the stop together, so the viewer's
        // own timeout can't be what ends the stream.
        r.timeoutMs = 30000;
        return vrtest::http(r);
    });
    // Gives the recording more than the one second of content that is checked at the end, and the
    // viewer its first frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto at = std::chrono::steady_clock::now();
    // The same code as after Ctrl-C, not the 143 (128 plus 15) of a process that SIGTERM kills. It
    // shows that the server handled the signal and left by itself.
    EXPECT_EQ(serve.stop(SIGTERM), 130) << serve.log();
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(15));
    const auto seen = viewer.get();
    EXPECT_EQ(seen.status, 200);
    // libcurl reports 0 for a transfer that came to its proper end; a connection dropped in the
    // middle of the stream would give an error code.
    EXPECT_EQ(seen.curlCode, 0) << "the stream ended, not cut";
    // The line end belongs to the search text, or numbers such as 10 and 11 would match as well.
    EXPECT_NE(seen.body.find("X-Frame-Seq: 1\r\n"), std::string::npos);
    // The server has exited, so this reads what it left on disk. A file that wasn't finished gives
    // no usable duration, which atof turns into 0, and the check fails.
    const auto format = vrtest::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" +
                                           serve.mediaDir() + "/VID_000001.mp4'");
    EXPECT_GT(std::atof(format.output.c_str()), 1.0) << format.output;
    EXPECT_EQ(vrtest::runCommand("ffmpeg -nostdin -v error -i '" + serve.mediaDir() + "/VID_000001.mp4' -f null - 2>&1")
                  .output,
              "");
}

}  // namespace
