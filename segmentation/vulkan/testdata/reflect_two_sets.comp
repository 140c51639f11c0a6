#version 450
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform sampler2D first;
layout(set = 1, binding = 0, rgba8) uniform writeonly image2D second;

void main() { imageStore(second, ivec2(0), texture(first, vec2(0.5))); }
