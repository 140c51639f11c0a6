// A stand-in Vulkan loader for tests: it exports a symbol for every entry
// point of the back end's table except vkCmdPushConstants. None is ever
// called.
#include "sorvane/pelkar/vulkan_wrapper.h"

#define vkCmdPushConstants vkCmdPushConstants_left_out
#define SORVANE_PELKAR_FAKE_ENTRY_POINT(name) \
  extern "C" __attribute__((visibility("default"))) void name() {}
SORVANE_PELKAR_VULKAN_ENTRY_POINTS(SORVANE_PELKAR_FAKE_ENTRY_POINT)
