#version 450
// One invocation per output pixel: samples the image where the transform
// puts the pixel's centre and writes its red, green and blue, mapped into
// the tensor's value range, as three floats in dense HWC order.

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z = 1) in;

// Bilinear filtering and border handling come from the immutable sampler.
layout(set = 0, binding = 0) uniform sampler2D in_image;

layout(std430, set = 0, binding = 1) writeonly buffer OutputData {
  float elements[];
} output_data;

layout(push_constant) uniform Parameters {
  // Normalised tensor coordinates (u, v, 0, 1) to normalised image ones.
  mat4 transform_matrix;
  uvec2 output_size;
  // value = sample * scale + offset.
  vec2 scale_offset;
} parameters;

void main() {
  const uvec2 position = gl_GlobalInvocationID.xy;
  const uvec2 size = parameters.output_size;
  if (position.x >= size.x || position.y >= size.y) return;
  const vec2 uv = (vec2(position) + 0.5) / vec2(size);
  const vec4 source = parameters.transform_matrix * vec4(uv, 0.0, 1.0);
  const vec4 value =
      textureLod(in_image, source.xy, 0.0) * parameters.scale_offset.x +
      parameters.scale_offset.y;
  const uint index = 3u * (position.y * size.x + position.x);
  output_data.elements[index] = value.r;
  output_data.elements[index + 1u] = value.g;
  output_data.elements[index + 2u] = value.b;
}
