#include "testing/registry.h"

namespace {
// Nothing refers to this file; only whole-archive linking keeps it.
const bool registered = testing_support::RegisterName("registrar_survived");
}  // namespace
