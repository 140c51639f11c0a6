#version 430
// Combines the new mask with the previous combined one: where the new mask
// is confident (near 0 or 1) it wins, where it is uncertain (near 0.5) the
// previous value stays.

layout(local_size_x_id = 0, local_size_y_id = 1) in;

// 0 passes the new mask through, 1 combines fully.
layout(constant_id = 2) const float combine_with_previous_ratio = 1.0;

layout(binding = 0, r8) writeonly uniform image2D out_mask;
layout(binding = 1) uniform sampler2D new_mask;
// Resampled bilinearly when its size differs from the new mask's.
layout(binding = 2) uniform sampler2D last_mask;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = textureSize(new_mask, 0);
  if (p.x >= size.x || p.y >= size.y) return;
  const vec2 uv = (vec2(p) + 0.5) / vec2(size);
  const float n = textureLod(new_mask, uv, 0.0).r;
  const float q = textureLod(last_mask, uv, 0.0).r;
  // One minus the binary entropy of n, in bits.
  const float eps = 0.001;
  float u = 1.0 + mix(log2(1.0 - n + eps), log2(n + eps), n);
  u = clamp(u, 0.0, 1.0);
  u = u * (2.0 - u);
  const float m = mix(q, n, u);
  const float result = mix(n, m, combine_with_previous_ratio);
  imageStore(out_mask, p, vec4(result));
}
