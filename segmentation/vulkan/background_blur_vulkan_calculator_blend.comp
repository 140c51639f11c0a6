#version 430
// Blends the blurred background under the sharp person at the frame's size.

layout(local_size_x_id = 0, local_size_y_id = 1) in;

layout(binding = 0) uniform sampler2D image;
layout(binding = 1) uniform sampler2D mask;
layout(binding = 2) uniform sampler2D blur;
layout(binding = 3, rgba8) writeonly uniform image2D out_image;

layout(push_constant) uniform PushConstants {
  uvec2 resolution;
  // The squared centre weight.
  float k00;
} pbuf;

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pbuf.resolution.x || p.y >= pbuf.resolution.y) return;
  const vec2 uv = (vec2(p) + 0.5) / vec2(pbuf.resolution);
  const float m = textureLod(mask, uv, 0.0).r;
  const vec4 c = textureLod(image, uv, 0.0);
  vec4 b = textureLod(blur, uv, 0.0);
  // The blur's alpha holds the weights its taps kept; the person's own
  // pixel, weighted k0 * k0, keeps the divisor positive where the mask
  // removed every tap. Where it is still 0 (the mask and the blur sampled
  // at different sizes), the frame stands in.
  b += c * (pbuf.k00 * m);
  b = b.a > 0.0 ? b / b.a : c;
  imageStore(out_image, ivec2(p), mix(b, c, m));
}
