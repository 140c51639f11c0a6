#version 450
// One invocation per (x, y, slice): gathers up to four channels of a dense
// BHWC float tensor (one image) into the delegate's PHWC4 element; lanes
// past the last channel are 0.

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z_id = 2) in;

layout(std430, set = 0, binding = 0) readonly buffer InputData {
  float elements[];
} input_data;

layout(std430, set = 0, binding = 1) writeonly buffer OutputData {
  vec4 elements[];
} output_data;

// (w, h, slices, c).
layout(push_constant) uniform Sizes {
  uvec4 sizes;
} sizes;

void main() {
  const uvec3 gid = gl_GlobalInvocationID;
  const uint w = sizes.sizes.x;
  const uint h = sizes.sizes.y;
  const uint c = sizes.sizes.w;
  if (gid.x >= w || gid.y >= h || gid.z >= sizes.sizes.z) return;
  vec4 v = vec4(0.0);
  uint k = gid.z * 4u;
  uint j = (gid.y * w + gid.x) * c + k;
  for (int i = 0; i < 4 && k < c; ++i, ++j, ++k) {
    v[i] = input_data.elements[j];
  }
  output_data.elements[(gid.z * h + gid.y) * w + gid.x] = v;
}
