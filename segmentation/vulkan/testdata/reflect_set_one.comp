#version 450
layout(local_size_x = 1) in;
layout(set = 1, binding = 0, rgba8) uniform image2D only;

void main() { imageStore(only, ivec2(0), imageLoad(only, ivec2(1))); }
