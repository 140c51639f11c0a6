#version 430
// One invocation per tensor cell: the input image sampled bilinearly at the
// cell's centre becomes the cell's four-component element. Lanes at or
// above the tensor's channel count are written as 0, so the model never
// reads image data in its padding.
#if F16
#extension GL_EXT_shader_16bit_storage : require
#define ELEMENT f16vec4
#else
#define ELEMENT vec4
#endif

layout(local_size_x_id = 0, local_size_y_id = 1, local_size_z = 1) in;

layout(set = 0, binding = 0) uniform sampler2D input_image;

layout(std430, set = 0, binding = 1) writeonly buffer OutputData {
  ELEMENT elements[];
} output_data;

layout(push_constant) uniform Parameters {
  uint width;
  uint height;
  uint channels;
} parameters;

void main() {
  const uvec2 position = gl_GlobalInvocationID.xy;
  if (position.x >= parameters.width || position.y >= parameters.height) {
    return;
  }
  const vec2 uv = (vec2(position) + 0.5) /
                  vec2(float(parameters.width), float(parameters.height));
  vec4 value = textureLod(input_image, uv, 0.0);
  if (parameters.channels < 4u) value.a = 0.0;
  if (parameters.channels < 3u) value.b = 0.0;
  if (parameters.channels < 2u) value.g = 0.0;
  output_data.elements[position.y * parameters.width + position.x] =
      ELEMENT(value);
}
