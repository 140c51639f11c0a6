#version 450
// values[i] = i * kScale + add, for i < count.
layout(local_size_x_id = 0) in;
layout(constant_id = 1) const uint kScale = 1;
layout(push_constant) uniform Push {
  uint add;
  uint count;
} push;
layout(set = 0, binding = 0) buffer Out { uint values[]; } out_buffer;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < push.count) out_buffer.values[i] = i * kScale + push.add;
}
