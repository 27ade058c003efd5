/*
 * Marks a video track as 360 degree, with one function for its sample entry and one for its
 * 'trak'. Both return before touching the writer unless the projection is equirectangular, so an
 * ordinary video gets no extra box. The nesting of the begin and end calls is the nesting of the
 * boxes.
 */
#include "Mp4Spherical.h"

#include <media/stagefright/MetaData.h>

#include <cstring>

namespace android {
namespace mp4 {

namespace {

constexpr const char* kSoftware = "vrcamera";

}  // namespace

void writeSphericalSampleBoxes(BoxWriter& b, int32_t projection) {
    if (projection != kVrProjectionEquirectangular) return;
    b.beginFull("st3d", 0, 0);
    b.u8(0);  // monoscopic
    b.end();
    b.begin("sv3d");
    b.beginFull("svhd", 0, 0);
    // The length takes in the terminating zero, so 8 letters are stored as 9 bytes.
    b.bytes(kSoftware, std::strlen(kSoftware) + 1);
    b.end();
    b.begin("proj");
    b.beginFull("prhd", 0, 0);
    b.u32(0);  // yaw, pitch, roll (16.16 degrees)
    b.u32(0);
    b.u32(0);
    b.end();
    b.beginFull("equi", 0, 0);
    b.u32(0);  // bounds top, bottom, left, right: the whole sphere
    b.u32(0);
    b.u32(0);
    b.u32(0);
    b.end();
    b.end();  // proj
    b.end();  // sv3d
}

void writeSphericalTrackBox(BoxWriter& b, int32_t projection) {
    if (projection != kVrProjectionEquirectangular) return;
    static const uint8_t kUuid[16] = {0xff, 0xcc, 0x82, 0x63, 0xf8, 0x55, 0x4a, 0x93,
                                      0x88, 0x14, 0x58, 0x7a, 0x02, 0x52, 0x1f, 0xdd};
    static const char kXml[] =
        "<?xml version=\"1.0\"?>"
        "<rdf:SphericalVideo xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
        "xmlns:GSpherical=\"http://ns.google.com/videos/1.0/spherical/\">"
        "<GSpherical:Spherical>true</GSpherical:Spherical>"
        "<GSpherical:Stitched>true</GSpherical:Stitched>"
        "<GSpherical:StitchingSoftware>vrcamera</GSpherical:StitchingSoftware>"
        "<GSpherical:ProjectionType>equirectangular</GSpherical:ProjectionType>"
        "</rdf:SphericalVideo>";
    b.begin("uuid");
    b.bytes(kUuid, sizeof(kUuid));
    // sizeof counts the literal's terminating zero, which is left out here: the XML runs to the
    // end of the box.
    b.bytes(kXml, sizeof(kXml) - 1);
    b.end();
}

}  // namespace mp4
}  // namespace android
