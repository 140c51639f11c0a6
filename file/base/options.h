#ifndef FILE_BASE_OPTIONS_H_
#define FILE_BASE_OPTIONS_H_

#include "file/base/options.pb.h"
#include "tech/file/proto/types.pb.h"

namespace file {

// The options with no field set, which every entry that takes no options
// passes. One instance per process, made on the first call (safe when several
// threads make it together) and never destroyed.
const Options& Defaults();

// Options whose only field is `stat.statmask`, set to `mask` widened to 64
// bits with its sign.
Options StatMask(tech::file::StatMask mask);

}  // namespace file

#endif  // FILE_BASE_OPTIONS_H_
