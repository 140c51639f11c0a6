#version 460
// Second pass of ghost suppression: the column fractions of the first pass
// averaged along the row give the window's coverage; the mask fades out
// where the coverage stays below min_coverage.

#ifndef MASK_FORMAT
#define MASK_FORMAT r8
#endif

layout(local_size_x_id = 0, local_size_y_id = 1) in;

layout(constant_id = 2) const int radius = 8;
// 0 turns suppression off (smoothstep with equal edges is undefined).
layout(constant_id = 3) const float min_coverage = 0.1;

layout(binding = 0, MASK_FORMAT) readonly uniform image2D mask;
layout(binding = 1, MASK_FORMAT) readonly uniform image2D ratio;
layout(binding = 2, r8) writeonly uniform image2D out_mask;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = imageSize(out_mask);
  if (p.x >= size.x || p.y >= size.y) return;
  float sum = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    sum += imageLoad(ratio, ivec2(clamp(p.x + i, 0, size.x - 1), p.y)).r;
  }
  const float coverage = sum / float(1 + 2 * radius);
  const float factor =
      min_coverage > 0.0 ? smoothstep(0.0, min_coverage, coverage) : 1.0;
  imageStore(out_mask, p, vec4(imageLoad(mask, p).r * factor, 0.0, 0.0, 0.0));
}
