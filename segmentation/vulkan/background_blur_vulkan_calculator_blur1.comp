#version 430
// Horizontal pass of the background blur, at the blur size. Each tap is
// weighted by how much background it shows, and the tap spacing shrinks to
// 0 where the centre is person, so the person does not bleed outwards. The
// alpha channel accumulates the weights used, for the blend to normalize.

layout(local_size_x_id = 0, local_size_y_id = 1) in;

// Radius + 1.
layout(constant_id = 2) const int kernel_size = 1;

layout(binding = 0) uniform sampler2D image;
layout(binding = 1) uniform sampler2D mask;
layout(binding = 3, rgba8) writeonly uniform image2D out_image;

layout(push_constant) uniform PushConstants {
  uvec2 resolution;
  // Texel step of this pass.
  vec2 delta;
  // Normalized Gaussian weights, centre first.
  float kernel[kernel_size];
} pbuf;

void main() {
  const uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= pbuf.resolution.x || p.y >= pbuf.resolution.y) return;
  const vec2 uv = (vec2(p) + 0.5) / vec2(pbuf.resolution);
  const float a = 1.0 - textureLod(mask, uv, 0.0).r;
  const vec2 step = pbuf.delta * a;
  vec2 offset = step;
  vec4 color = textureLod(image, uv, 0.0) * (pbuf.kernel[0] * a);
  for (int i = 1; i < kernel_size; ++i) {
    vec2 q = uv + offset;
    color += textureLod(image, q, 0.0) *
             (pbuf.kernel[i] * (1.0 - textureLod(mask, q, 0.0).r));
    q = uv - offset;
    color += textureLod(image, q, 0.0) *
             (pbuf.kernel[i] * (1.0 - textureLod(mask, q, 0.0).r));
    offset += step;
  }
  imageStore(out_image, ivec2(p), color);
}
