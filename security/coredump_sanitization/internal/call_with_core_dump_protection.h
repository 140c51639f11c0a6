#ifndef SECURITY_COREDUMP_SANITIZATION_INTERNAL_CALL_WITH_CORE_DUMP_PROTECTION_H_
#define SECURITY_COREDUMP_SANITIZATION_INTERNAL_CALL_WITH_CORE_DUMP_PROTECTION_H_

#include "absl/flags/declare.h"

// Whether CPU registers are sanitized in core dumps. This platform has no
// register sanitization: the only supported value is false, and setting it
// to true is reported as an error.
ABSL_DECLARE_FLAG(bool, core_register_sanitization_enabled);

#endif  // SECURITY_COREDUMP_SANITIZATION_INTERNAL_CALL_WITH_CORE_DUMP_PROTECTION_H_
