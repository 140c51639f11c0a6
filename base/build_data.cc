/*
 * Returns the build stamp strings that the build passes in as macros; compilation stops if either
 * one is missing.
 */
#include "base/build_data.h"

// Set by the build (base/CMakeLists.txt).
#ifndef ORV_BUILD_ID
#error "ORV_BUILD_ID must be defined by the build"
#endif
#ifndef ORV_CHANGELIST
#error "ORV_CHANGELIST must be defined by the build"
#endif

const char* BuildData::BuildId() { return ORV_BUILD_ID; }
const char* BuildData::Changelist() { return ORV_CHANGELIST; }
