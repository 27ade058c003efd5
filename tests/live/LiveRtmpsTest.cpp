// rtmps:// through TLS on loopback: socat terminates TLS with a
// certificate made by the test and hands the bytes to nginx. vrcam sends
// the stream (and its key) only to a server whose certificate checks out.
#include "LiveTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace livetest;

const std::string kLive = "'" + kVrcam + "' live --size 640x320 --preview 320x160 ";

bool haveTools() {
    return vrtest::runCommand("command -v socat && command -v openssl").exitCode == 0;
}

TEST(LiveRtmps, OnlyAServerWithATrustedCertificateGetsTheStream) {
    if (!haveTools()) GTEST_SKIP() << "socat or openssl missing (scripts/install-deps.sh installs them)";
    vrtest::TempDir dir;
    // A certificate for 127.0.0.1 that no authority of this system vouches for.
    const std::string key = dir.file("key.pem"), cert = dir.file("cert.pem"), both = dir.file("both.pem");
    ASSERT_EQ(0, vrtest::runCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                                    "' 2>&1 && cat '" + key + "' '" + cert + "' > '" + both + "'")
                     .exitCode);
    const int rtmpPort = freePort(), tlsPort = freePort();
    RtmpServer nginx(dir, rtmpPort);
    ASSERT_TRUE(nginx.start());
    Process tls("exec socat OPENSSL-LISTEN:" + std::to_string(tlsPort) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert='" +
                    both + "' TCP:127.0.0.1:" + std::to_string(rtmpPort),
                dir.file("socat.log"));
    ASSERT_TRUE(waitForListener(tlsPort, 5));
    const std::string at = "rtmps://127.0.0.1:" + std::to_string(tlsPort) + "/live/";

    // Not trusted: refused before anything of the stream is sent.
    {
        Process cam(kLive + "-t 2s -o " + at + "s3cret", dir.file("untrusted.log"));
        EXPECT_EQ(1, cam.wait(20)) << cam.output();
        EXPECT_NE(std::string::npos, cam.output().find("cannot open " + at + "***: ")) << cam.output();
        EXPECT_NE(std::string::npos, cam.output().find("the TLS handshake failed")) << cam.output();
        EXPECT_EQ(std::string::npos, cam.output().find("s3cret")) << cam.output();
    }
    // Trusted through --tls-ca, but for another name: refused too.
    {
        Process cam(kLive + "-t 2s --tls-ca '" + cert + "' -o rtmps://localhost:" + std::to_string(tlsPort) +
                        "/live/s3cret",
                    dir.file("othername.log"));
        EXPECT_EQ(1, cam.wait(20)) << cam.output();
        EXPECT_NE(std::string::npos, cam.output().find("the TLS handshake failed")) << cam.output();
    }
    // The refused runs never published.
    EXPECT_EQ(std::string::npos, vrtest::readFile(dir.file("nginx/error.log")).find("s3cret"));

    // Trusted: nginx relays a stream that decodes.
    const std::string got = dir.file("got.flv");
    Process player("timeout 20 ffmpeg -nostdin -v error -i '" + nginx.url("k3y") + "' -t 2 -c copy -y '" + got + "'",
                   dir.file("player.log"));
    Process cam(kLive + "-t 4s --tls-ca '" + cert + "' -o " + at + "k3y", dir.file("trusted.log"));
    ASSERT_EQ(0, cam.wait(20)) << cam.output();
    EXPECT_EQ(0, player.wait(10)) << player.output();
    EXPECT_NE(std::string::npos, vrtest::readFile(dir.file("nginx/error.log")).find("k3y"));
    const std::string streams = streamsOf(got);
    EXPECT_NE(std::string::npos, streams.find("codec_name=h264|codec_type=video")) << streams;
    EXPECT_NE(std::string::npos, streams.find("codec_name=aac|codec_type=audio")) << streams;
    EXPECT_EQ("", decodeErrors(got));
}

}  // namespace
