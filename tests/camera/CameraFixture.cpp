/*
 * Fills a camera result tag by tag, writing only values of zero or more, so an absent tag stays
 * distinct from one sent as 0 and tests wanting negative times build their own.
 */
#include "CameraFixture.h"

namespace vrtest {

android::CameraMetadata makeResult(int64_t timestampNs, int64_t skewNs, int64_t exposureNs, int captureIntent) {
    android::CameraMetadata m;
    if (timestampNs >= 0) m.update(ANDROID_SENSOR_TIMESTAMP, &timestampNs, 1);
    if (skewNs >= 0) m.update(ANDROID_SENSOR_ROLLING_SHUTTER_SKEW, &skewNs, 1);
    if (exposureNs >= 0) m.update(ANDROID_SENSOR_EXPOSURE_TIME, &exposureNs, 1);
    if (captureIntent >= 0) {
        const uint8_t intent = static_cast<uint8_t>(captureIntent);
        m.update(ANDROID_CONTROL_CAPTURE_INTENT, &intent, 1);
    }
    return m;
}

}  // namespace vrtest
