/*
 * Finds picture dimensions by walking a file's structure with positioned reads, without decoding
 * and without moving the descriptor's offset. For a JPEG it hops over marker segments until a
 * frame header. For an MP4 it descends through nested boxes, each range bounded by its parent's,
 * to a video track's header.
 */
#include "MediaProbe.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace vrserver {

namespace {

// pread may return less than asked, so this loops until size is met; end of file counts as
// failure.
bool readAt(int fd, uint64_t offset, void* buf, size_t size) {
    auto* p = static_cast<uint8_t*>(buf);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
    return true;
}

uint32_t be16(const uint8_t* p) { return (uint32_t(p[0]) << 8) | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }

struct BoxHeader {
    uint64_t size = 0;    // whole box
    uint32_t header = 0;  // 8 or 16
    char type[5] = {};
};

bool readBox(int fd, uint64_t at, uint64_t end, BoxHeader* box) {
    uint8_t h[16];
    if (at + 8 > end || !readAt(fd, at, h, 8)) return false;
    box->size = be32(h);
    memcpy(box->type, h + 4, 4);
    box->header = 8;
    // Size 1 means the real size is in the 64-bit field after the type; size 0 means the box runs
    // to the end of its range.
    if (box->size == 1) {
        if (at + 16 > end || !readAt(fd, at + 8, h + 8, 8)) return false;
        box->size = be64(h + 8);
        box->header = 16;
    } else if (box->size == 0) {
        box->size = end - at;
    }
    // A box at least as long as its header makes the callers' walks advance, and one that ends
    // within the range keeps children inside their parent.
    return box->size >= box->header && box->size <= end - at;
}

// The payload range of the first child of type `type` in [from, end).
bool findChild(int fd, uint64_t from, uint64_t end, const char* type, uint64_t* start, uint64_t* stop) {
    for (uint64_t at = from; at < end;) {
        BoxHeader box;
        if (!readBox(fd, at, end, &box)) return false;
        if (memcmp(box.type, type, 4) == 0) {
            *start = at + box.header;
            *stop = at + box.size;
            return true;
        }
        at += box.size;
    }
    return false;
}

PictureSize trackSize(int fd, uint64_t trakStart, uint64_t trakEnd) {
    uint64_t mdia, mdiaEnd, hdlr, hdlrEnd, tkhd, tkhdEnd;
    if (!findChild(fd, trakStart, trakEnd, "mdia", &mdia, &mdiaEnd)) return {};
    if (!findChild(fd, mdia, mdiaEnd, "hdlr", &hdlr, &hdlrEnd)) return {};
    uint8_t handler[12];
    if (hdlrEnd - hdlr < sizeof handler || !readAt(fd, hdlr, handler, sizeof handler)) return {};
    // The handler type follows four bytes of version and flags and four more, hence offset 8.
    if (memcmp(handler + 8, "vide", 4) != 0) return {};
    if (!findChild(fd, trakStart, trakEnd, "tkhd", &tkhd, &tkhdEnd)) return {};
    // Version 1 has 64-bit creation time, modification time and duration, 4 bytes more each, which
    // moves the width from offset 76 to 88.
    uint8_t version;
    if (!readAt(fd, tkhd, &version, 1)) return {};
    // Width and height (16.16 fixed point) close the box, after the matrix.
    uint64_t at = tkhd + (version == 1 ? 88 : 76);
    uint8_t wh[8];
    if (at + 8 > tkhdEnd || !readAt(fd, at, wh, 8)) return {};
    // 1920 is stored as 0x07800000; the shift drops the fraction.
    return PictureSize{static_cast<int>(be32(wh) >> 16), static_cast<int>(be32(wh + 4) >> 16)};
}

bool isSof(uint8_t marker) {
    // SOF0..SOF15 less DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

}  // namespace

PictureSize jpegSize(int fd, uint64_t fileSize) {
    uint8_t soi[2];
    if (!readAt(fd, 0, soi, 2) || soi[0] != 0xff || soi[1] != 0xd8) return {};
    uint64_t at = 2;
    // Segment by segment up to the frame header; a bounded walk.
    for (int segments = 0; segments < 1000 && at + 4 <= fileSize; ++segments) {
        uint8_t h[4];
        if (!readAt(fd, at, h, 4) || h[0] != 0xff) return {};
        if (h[1] == 0xff) {  // fill byte
            ++at;
            continue;
        }
        uint32_t length = be16(h + 2);
        if (length < 2) return {};
        if (isSof(h[1])) {
            // Precision takes one byte, then comes the height at 1 and the width at 3; with the
            // length field itself that needs a length of 7.
            uint8_t sof[5];
            if (length < 7 || !readAt(fd, at + 4, sof, 5)) return {};
            return PictureSize{static_cast<int>(be16(sof + 3)), static_cast<int>(be16(sof + 1))};
        }
        if (h[1] == 0xda || h[1] == 0xd9) return {};  // scan data or the end before any frame header
        // The length counts its own two bytes but not the marker: a segment at 2 with length 16
        // leads to 20.
        at += 2 + length;
    }
    return {};
}

PictureSize mp4VideoSize(int fd, uint64_t fileSize) {
    uint64_t moov, moovEnd;
    if (!findChild(fd, 0, fileSize, "moov", &moov, &moovEnd)) return {};
    for (uint64_t at = moov; at < moovEnd;) {
        BoxHeader box;
        if (!readBox(fd, at, moovEnd, &box)) return {};
        if (memcmp(box.type, "trak", 4) == 0) {
            // Tracks that are not video come back as zeros, so the walk goes on.
            PictureSize size = trackSize(fd, at + box.header, at + box.size);
            if (size.width > 0 && size.height > 0) return size;
        }
        at += box.size;
    }
    return {};
}

}  // namespace vrserver
