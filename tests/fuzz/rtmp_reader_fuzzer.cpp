// What an RTMP server sends a publisher: chunks read back into messages and
// their AMF0 values. The first byte picks how the rest is cut into pieces;
// however it is cut, the reader must give the same messages and the same
// refusal as when it gets the bytes at once.
#include <cstdint>
#include <string>
#include <vector>

#include "Amf0.h"
#include "FuzzInput.h"
#include "RtmpChunks.h"

namespace {

using vrcam::rtmp::ChunkReader;
using vrcam::rtmp::Message;

struct Outcome {
    std::vector<Message> messages;
    bool refused = false;
    std::string why;
};

Outcome read(const std::vector<uint8_t>& bytes, size_t piece) {
    Outcome o;
    ChunkReader reader;
    for (size_t at = 0; at < bytes.size() && !o.refused;) {
        const size_t n = std::min(piece, bytes.size() - at);
        o.refused = !reader.feed(bytes.data() + at, n, &o.messages, &o.why);
        at += n;
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const size_t piece = 1 + in.byte() % 64;
    const std::vector<uint8_t> bytes = in.rest();
    const Outcome whole = read(bytes, bytes.size() + 1), cut = read(bytes, piece);
    FUZZ_CHECK(whole.refused == cut.refused && whole.why == cut.why);
    FUZZ_CHECK(whole.messages.size() == cut.messages.size());
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        const Message &a = whole.messages[i], &b = cut.messages[i];
        FUZZ_CHECK(a.csid == b.csid && a.type == b.type && a.streamId == b.streamId && a.timestamp == b.timestamp);
        FUZZ_CHECK(a.payload == b.payload);
        FUZZ_CHECK(a.payload.size() <= (1u << 20));
        const auto values = vrcam::amf0::readAll(a.payload.data(), a.payload.size());
        FUZZ_CHECK(values.size() <= a.payload.size());
    }
    return 0;
}
