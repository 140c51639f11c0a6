#version 430
// One invocation per tensor cell: the cell's element goes to the pixel of a
// storage image declared with the output's own format (FORMAT), which keeps
// as many components as it has. Three-channel outputs force alpha to 1.
#if F16
#extension GL_EXT_shader_16bit_storage : require
#define ELEMENT f16vec4
#else
#define ELEMENT vec4
#endif

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z = 1) in;
layout(constant_id = 2) const bool force_alpha = false;

layout(std430, set = 0, binding = 0) readonly buffer InputData {
  ELEMENT elements[];
} input_data;

layout(set = 0, binding = 1, FORMAT) uniform writeonly image2D output_image;

layout(push_constant) uniform Parameters {
  uint width;
  uint height;
} parameters;

void main() {
  const uvec2 position = gl_GlobalInvocationID.xy;
  if (position.x >= parameters.width || position.y >= parameters.height) {
    return;
  }
  vec4 value =
      vec4(input_data.elements[position.y * parameters.width + position.x]);
  if (force_alpha) value.a = 1.0;
  imageStore(output_image, ivec2(position), value);
}
