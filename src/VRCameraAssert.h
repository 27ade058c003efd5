#pragma once
// Broken invariants: logged at error priority with the expression, the
// source path and the line, then the process stops.
#include <log/log.h>

#include <cstdlib>

#define VRCAMERA_SOURCE_PATH "src/VRCamera"

#define VRCAMERA_ASSERT_TEXT(cond, text)                                                          \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            __android_log_print(ANDROID_LOG_ERROR, nullptr, "assert(%s) at %s:%d", text,         \
                                VRCAMERA_SOURCE_PATH, __LINE__);                                 \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

#define VRCAMERA_ASSERT(cond) VRCAMERA_ASSERT_TEXT(cond, #cond)
