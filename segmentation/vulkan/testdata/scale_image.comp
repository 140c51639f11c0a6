#version 450
// out = texture(image) * scale + offset at each pixel centre; the group size
// comes from constants 0 and 1, the offset from constant 2.
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(constant_id = 2) const float offset = 0.0;
layout(set = 0, binding = 0) uniform sampler2D image;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D out_image;
layout(push_constant) uniform Push { float scale; } push;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(out_image);
  if (p.x >= size.x || p.y >= size.y) return;
  vec4 v = texture(image, (vec2(p) + 0.5) / vec2(size));
  imageStore(out_image, p, v * push.scale + offset);
}
