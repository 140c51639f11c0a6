// Flags of runtime modules that only register them: nothing in this library
// reads them, but configurations may name them.

#include <cstdint>
#include <string>

#include "absl/flags/flag.h"

// Registers string, int32 and bool flags with Abseil at static initialisation, each with its
// default and help text, so a command line or flag file that sets them parses instead of failing
// as an unknown flag.
ABSL_FLAG(std::string, mlock_style, "", "How to lock the binary in memory");
ABSL_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "Virtual memory limit of the process in MiB; 0 for none");
ABSL_FLAG(bool, lock_buildid, true, "Lock the build-id section in memory");
ABSL_FLAG(int32_t, coredump_timeout, 300,
          "Seconds allowed for writing a core dump");
ABSL_FLAG(std::string, chroot, "", "Directory to chroot into at start");
ABSL_FLAG(bool, silent_init, false, "Log nothing during initialisation");
ABSL_FLAG(bool, syslog_util_force_corp_for_testing, false,
          "Use the collector address in tests");
// The leading @ is the Linux convention for a socket name in the abstract namespace, which has no
// file in the filesystem, unlike the /dev/log path below.
ABSL_FLAG(std::string, syslog_util_crudd_sockaddr, "@log-collector",
          "Abstract local socket of the log collector");
ABSL_FLAG(std::string, syslog_util_log_sockaddr, "/dev/log",
          "Local socket of the system log");
ABSL_FLAG(bool, tracer_debug_refcounts, false,
          "Check reference counts of trace objects");
ABSL_FLAG(int32_t, nsscache_timeout, 2,
          "Seconds before a name-service cache entry is looked up again");
