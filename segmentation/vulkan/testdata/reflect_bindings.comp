#version 450
// One binding of each descriptor kind the effects use, all in set 0.
layout(local_size_x_id = 0, local_size_y_id = 1) in;
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(set = 0, binding = 1) uniform texture2D sampled;
layout(set = 0, binding = 2) uniform sampler samp;
layout(set = 0, binding = 3, rgba8) uniform writeonly image2D out_image;
layout(set = 0, binding = 4) buffer Data { float values[]; } data;
layout(set = 0, binding = 5) uniform Params { vec4 gain; } params;
layout(push_constant) uniform Push { uint a; uint b; uint c; } push;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  vec4 v = texture(tex, vec2(0.5)) + texture(sampler2D(sampled, samp), vec2(0.5));
  v = v * params.gain + data.values[push.a] * float(push.b + push.c);
  imageStore(out_image, p, v);
}
