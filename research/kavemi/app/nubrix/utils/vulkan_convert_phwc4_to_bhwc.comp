#version 450
// One invocation per (x, y, channel): reads the channel's lane of the
// delegate's PHWC4 element into a dense BHWC float tensor (one image).

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;

layout(std430, set = 0, binding = 0) readonly buffer InputData {
  vec4 elements[];
} input_data;

layout(std430, set = 0, binding = 1) writeonly buffer OutputData {
  float elements[];
} output_data;

// (w, h, c, unused).
layout(push_constant) uniform Sizes {
  uvec4 sizes;
} sizes;

void main() {
  const uvec3 gid = gl_GlobalInvocationID;
  const uint w = sizes.sizes.x;
  const uint h = sizes.sizes.y;
  const uint c = sizes.sizes.z;
  if (gid.x >= w || gid.y >= h || gid.z >= c) return;
  const vec4 v = input_data.elements[((gid.z / 4u) * h + gid.y) * w + gid.x];
  output_data.elements[(gid.y * w + gid.x) * c + gid.z] = v[gid.z % 4u];
}
