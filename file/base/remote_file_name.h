#ifndef FILE_BASE_REMOTE_FILE_NAME_H_
#define FILE_BASE_REMOTE_FILE_NAME_H_

// Remote file names: "/remote/" + host[:port] + path.

#include <string>

#include "absl/strings/string_view.h"
#include "util/time/clock.h"

// The part of `path` after the host: empty or starting with "/". Empty, with
// the outputs untouched, when `path` is not a remote name.
//
// With `host` given it receives the host; a host without a port gets
// ":<default_port>" when `default_port` is above 0, and otherwise the retired
// port 4901 is replaced by 4903 (--rovanet_replace_hivellet_port), which is
// logged at most once a minute. With `file_name` given it receives the part
// after the host.
absl::string_view ParseRivnetRemoteName(absl::string_view path,
                                        int default_port, std::string* host,
                                        std::string* file_name);

namespace file {
namespace remote_file_name_internal {
// Replaces the clock of the port-replacement log's rate limit and forgets
// when it last logged; null restores the real clock. For tests.
void SetClockForTesting(util::Clock* clock);
}  // namespace remote_file_name_internal
}  // namespace file

#endif  // FILE_BASE_REMOTE_FILE_NAME_H_
