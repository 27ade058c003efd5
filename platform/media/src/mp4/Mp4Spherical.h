#pragma once
// 360 video metadata of the video track, for the projection asked for
// (a VrProjection value; none writes nothing):
// - in the sample entry, 'st3d' (monoscopic) and 'sv3d' with 'svhd' and
//   'proj' ('prhd' with a zero pose, 'equi' with zero bounds);
// - in the 'trak', the 'uuid' box ffcc8263-f855-4a93-8814-587a02521fdd with
//   the XML description of a stitched equirectangular video.
#include <cstdint>

#include "Mp4Box.h"

namespace android {
namespace mp4 {

void writeSphericalSampleBoxes(BoxWriter& b, int32_t projection);
void writeSphericalTrackBox(BoxWriter& b, int32_t projection);

}  // namespace mp4
}  // namespace android
