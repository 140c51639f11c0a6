// LeakSanitizer scans a library's globals only while it is mapped. The
// Vulkan loader unloads the driver with the last instance, so what the
// driver still holds then would be reported as leaked from an unknown
// module. Test programs keep the software driver loaded for their lifetime.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const bool kDriverPinned =
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) != nullptr;

}  // namespace
