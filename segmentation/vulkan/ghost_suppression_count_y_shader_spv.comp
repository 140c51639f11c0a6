#version 460
// First pass of ghost suppression: the fraction of confident mask values in
// the column of 2 radius + 1 pixels around each pixel, borders replicated.

#ifndef MASK_FORMAT
#define MASK_FORMAT r8
#endif

layout(local_size_x_id = 0, local_size_y_id = 1) in;

layout(constant_id = 2) const int radius = 8;
layout(constant_id = 3) const float min_confidence = 0.1;

layout(binding = 0, MASK_FORMAT) readonly uniform image2D mask;
// The mask's format.
layout(binding = 1, MASK_FORMAT) writeonly uniform image2D out_ratio;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = imageSize(out_ratio);
  if (p.x >= size.x || p.y >= size.y) return;
  float count = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    const ivec2 q = ivec2(p.x, clamp(p.y + i, 0, size.y - 1));
    count += step(min_confidence, imageLoad(mask, q).r);
  }
  imageStore(out_ratio, p, vec4(count / float(1 + 2 * radius), 0.0, 0.0, 0.0));
}
