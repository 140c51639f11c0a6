#include "security/coredump_sanitization/internal/call_with_core_dump_protection.h"

#include "absl/flags/flag.h"
#include "compat/log/log.h"

ABSL_FLAG(bool, core_register_sanitization_enabled, false,
          "Enable sanitization of CPU state while taking a coredump. See the "
          "design note on core dump register sanitization. If set to false, "
          "will override centralized decision. A fail-safe.")
    .OnUpdate([] {
      // A setting must not end the host's process: it is reported instead.
      if (absl::GetFlag(FLAGS_core_register_sanitization_enabled)) {
        LOG(ERROR) << "Register sanitization is not supported on this platform";
      }
    });
