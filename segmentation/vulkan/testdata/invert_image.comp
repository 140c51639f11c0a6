#version 450
// out = 1 - in through storage images, without push constants.
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(set = 0, binding = 0, rgba8) uniform readonly image2D image;
layout(set = 0, binding = 1, rgba8) uniform writeonly image2D out_image;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(out_image);
  if (p.x >= size.x || p.y >= size.y) return;
  imageStore(out_image, p, vec4(1.0) - imageLoad(image, p));
}
