#version 430
// One invocation per output pixel: the pixel's 1 or 3 floats of a dense HWC
// tensor become red (green, blue), with opaque alpha. The RGBA8 store clamps
// to [0, 1].

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z = 1) in;

// Fixed per pipeline, so the shader has no run-time channel loop.
layout(constant_id = 2) const int num_channels = 3;

layout(std430, set = 0, binding = 0) readonly buffer InputData {
  float elements[];
} input_data;

layout(set = 0, binding = 1, rgba8) uniform writeonly image2D out_image;

layout(push_constant) uniform Parameters {
  uvec2 resolution;
} parameters;

void main() {
  const uvec2 position = gl_GlobalInvocationID.xy;
  if (!(position.x < parameters.resolution.x &&
        position.y < parameters.resolution.y)) {
    return;
  }
  const uint i = uint(num_channels) *
                 (position.y * parameters.resolution.x + position.x);
  vec4 value = vec4(0.0);
  value.r = input_data.elements[i];
  if (num_channels >= 2) value.g = input_data.elements[i + 1];
  if (num_channels >= 3) value.b = input_data.elements[i + 2];
  value.a = 1.0;
  imageStore(out_image, ivec2(position), value);
}
