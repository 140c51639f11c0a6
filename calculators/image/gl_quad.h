#ifndef CALCULATORS_IMAGE_GL_QUAD_H_
#define CALCULATORS_IMAGE_GL_QUAD_H_

#include "gpu/gl_base.h"

namespace orvanta {

// Draws the full-viewport quad as a 4-vertex triangle strip with the bound
// program, attribute 0 ("position") from the basic square and attribute 1
// ("texture_coordinate") from `texture_vertices`, through temporary vertex
// buffers and a vertex array. Call in a GL context.
void DrawQuad(const GLfloat texture_vertices[8]);

}  // namespace orvanta

#endif  // CALCULATORS_IMAGE_GL_QUAD_H_
