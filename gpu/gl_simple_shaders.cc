/*
 * Shader sources are assembled from adjacent string literals: a common preamble handles precision
 * qualifiers, and vertex and fragment preambles map newer GLSL keywords onto older ones. Each
 * shader body is written once in the newer syntax on top of them.
 */
#include "gpu/gl_simple_shaders.h"

namespace kavemi {

// Under GL_ES, DEFAULT_PRECISION emits a precision statement. Elsewhere it and the lowp, mediump
// and highp qualifiers expand to nothing, so the same bodies compile as desktop GLSL.
#define KAVEMI_SHADER_PREAMBLE_COMMON                  \
  "\n#ifdef GL_ES \n"                                  \
  "#define DEFAULT_PRECISION(p, t) precision p t; \n"  \
  "#else \n"                                           \
  "#define DEFAULT_PRECISION(p, t) \n"                 \
  "#define lowp \n"                                    \
  "#define mediump \n"                                 \
  "#define highp \n"                                   \
  "#endif  // defined(GL_ES) \n"

#define KAVEMI_VERTEX_PREAMBLE    \
  KAVEMI_SHADER_PREAMBLE_COMMON   \
  "#if __VERSION__ < 130\n"       \
  "#define in attribute\n"        \
  "#define out varying\n"         \
  "#endif  // __VERSION__ < 130\n"

// Below version 130, `in` becomes varying and `texture` becomes texture2D, and on ES without high
// fragment precision highp falls back to mediump. Above 320 on desktop, gl_FragColor is redirected
// to a declared output, frag_out. Versions 130 to 320 get no changes.
#define KAVEMI_FRAGMENT_PREAMBLE                                   \
  KAVEMI_SHADER_PREAMBLE_COMMON                                    \
  "#if __VERSION__ < 130\n"                                        \
  "#define in varying\n"                                           \
  "#define texture texture2D\n"                                    \
  "#if defined(GL_ES) && !defined(GL_FRAGMENT_PRECISION_HIGH)\n"   \
  "#define highp mediump\n"                                        \
  "#endif  // GL_ES && !GL_FRAGMENT_PRECISION_HIGH\n"              \
  "#elif __VERSION__ > 320 && !defined(GL_ES)\n"                   \
  "out vec4 frag_out; \n"                                          \
  "#define gl_FragColor frag_out\n"                                \
  "#define texture2D texture\n"                                    \
  "#endif  // __VERSION__ < 130\n"

// The sampler type is pasted in as a literal. sample_coordinate must match the name that the
// vertex shaders output.
#define KAVEMI_TEXTURED_FRAGMENT_BODY(sampler)                   \
  "DEFAULT_PRECISION(mediump, float) "                           \
  "in mediump vec2 sample_coordinate; "                          \
  "uniform " sampler " video_frame; "                            \
  "void main() { "                                               \
  "gl_FragColor = texture(video_frame, sample_coordinate); }"

const char kKavemiVertexShaderPreamble[] = KAVEMI_VERTEX_PREAMBLE;
const char kKavemiFragmentShaderPreamble[] = KAVEMI_FRAGMENT_PREAMBLE;

const char kBasicVertexShader[] =
    KAVEMI_VERTEX_PREAMBLE
    "in vec4 position; in mediump vec4 texture_coordinate; "
    "out mediump vec2 sample_coordinate; "
    "void main() { gl_Position = position; "
    "sample_coordinate = texture_coordinate.xy; }";

const char kScaledVertexShader[] =
    KAVEMI_VERTEX_PREAMBLE
    "in vec4 position; in mediump vec4 texture_coordinate; "
    "out mediump vec2 sample_coordinate; uniform vec4 scale; "
    "void main() { gl_Position = position * scale; "
    "sample_coordinate = texture_coordinate.xy; }";

const char kBasicTexturedFragmentShader[] =
    KAVEMI_FRAGMENT_PREAMBLE KAVEMI_TEXTURED_FRAGMENT_BODY("sampler2D");

// The #extension line follows the preamble, which holds only preprocessor lines, so it still comes
// before every non-preprocessor token as GLSL requires.
const char kBasicTexturedFragmentShaderOES[] =
    KAVEMI_FRAGMENT_PREAMBLE
    "#extension GL_OES_EGL_image_external : require\n"
    KAVEMI_TEXTURED_FRAGMENT_BODY("samplerExternalOES");

const char kFlatColorFragmentShader[] =
    KAVEMI_FRAGMENT_PREAMBLE
    "DEFAULT_PRECISION(mediump, float) "
    "uniform vec3 color; "
    "void main() { gl_FragColor = vec4(color, 1.0); }";

}  // namespace kavemi
