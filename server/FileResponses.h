#pragma once
// Files over HTTP: the media folder's (ranged, sent from the file
// descriptor), their thumbnails, and the page's static files.
#include "server/HttpResponses.h"
#include "server/media/MediaFolder.h"

#include <microhttpd.h>

#include <string>

namespace vrserver {

MHD_Result queueMediaFile(MHD_Connection* c, const MediaFolder& media, const std::string& name, const Headers& headers);
MHD_Result queueThumbnail(MHD_Connection* c, const MediaFolder& media, const std::string& name, const Headers& headers);
// `path` as requested ("/", "/app.js", ...), below `webDir` only: no "..",
// no hidden names, no link followed out of the folder. The file goes out
// with `found` (when given), a refusal with `headers`.
MHD_Result queueStaticFile(MHD_Connection* c, const std::string& webDir, const std::string& path,
                           const Headers& headers, const Headers* found = nullptr);

}  // namespace vrserver
