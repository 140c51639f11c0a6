#version 460
// Joint bilateral filter of a mask guided by the camera frame, rendered at
// the output's size: each value is the mean of the mask over a square of
// taps, weighted by a Gaussian of the offset and one of the guide's colour
// difference to the centre.

#ifndef MASK_FORMAT
#define MASK_FORMAT r8
#endif

layout(local_size_x_id = 0, local_size_y_id = 1) in;

layout(constant_id = 2) const int space_radius = 8;
// Tap spacing in output texels.
layout(constant_id = 3) const float step = 1.0;
layout(constant_id = 4) const float color_sigma = 10.0;

layout(binding = 0) uniform sampler2D image;
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2, MASK_FORMAT) writeonly uniform image2D out_mask;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = imageSize(out_mask);
  if (p.x >= size.x || p.y >= size.y) return;
  const vec2 texel = 1.0 / vec2(size);
  const vec2 uv = (vec2(p) + 0.5) / vec2(size);
  const vec3 c0 = textureLod(image, uv, 0.0).rgb;
  // Standard deviation space_radius / 2 taps.
  const float space_coeff = 2.0 / (float(space_radius * space_radius) + 1e-6);
  const float color_coeff = 0.5 / (color_sigma * color_sigma + 1e-6);
  const float r = float(space_radius);
  float sum = 0.0;
  float total = 0.0;
  for (float i = -r; i <= r; i += step) {
    for (float j = -r; j <= r; j += step) {
      const vec2 q = uv + texel * vec2(i, j);
      const vec3 d = textureLod(image, q, 0.0).rgb - c0;
      const float weight =
          exp(-space_coeff * (i * i + j * j) - color_coeff * dot(d, d));
      sum += weight * textureLod(mask, q, 0.0).r;
      total += weight;
    }
  }
  // Without a centre tap every weight can vanish (a tiny color_sigma):
  // keep the mask there instead of dividing 0 by 0.
  const float value = total > 0.0 ? sum / total : textureLod(mask, uv, 0.0).r;
  imageStore(out_mask, p, vec4(value, 0.0, 0.0, 0.0));
}
