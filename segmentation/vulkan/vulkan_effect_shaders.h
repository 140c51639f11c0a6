#ifndef SEGMENTATION_VULKAN_VULKAN_EFFECT_SHADERS_H_
#define SEGMENTATION_VULKAN_VULKAN_EFFECT_SHADERS_H_

// The SPIR-V tables of the Vulkan mask effects, compiled from their GLSL
// at build time. The filter and ghost suppression have a module per mask
// format: the r8 one under the plain name, the r32f one with "_r32f" before
// "_spv.spv".

#include <cstddef>

#include "util/embedded/embedded_files.h"

const FileToc* background_blur_vulkan_calculator_files_create();
size_t background_blur_vulkan_calculator_files_size();
const FileToc* ghost_suppression_vulkan_files_create();
size_t ghost_suppression_vulkan_files_size();
const FileToc* joint_bilateral_filter_vulkan_files_create();
size_t joint_bilateral_filter_vulkan_files_size();
const FileToc* segmentation_mask_combining_files_create();
size_t segmentation_mask_combining_files_size();

#endif  // SEGMENTATION_VULKAN_VULKAN_EFFECT_SHADERS_H_
