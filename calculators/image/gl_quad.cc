/*
 * Implements DrawQuad by creating a vertex array and two buffers on every call, one for the fixed
 * square positions and one for the caller's texture coordinates, then drawing once and deleting
 * them all.
 */
#include "calculators/image/gl_quad.h"

#include "gpu/shader_util.h"

namespace orvanta {

void DrawQuad(const GLfloat texture_vertices[8]) {
  GLuint vao = 0;
  GLuint vbo[2] = {0, 0};
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glGenBuffers(2, vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo[0]);
  glBufferData(GL_ARRAY_BUFFER, 8 * sizeof(GLfloat),
               kavemi::kBasicSquareVertices, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, vbo[1]);
  glBufferData(GL_ARRAY_BUFFER, 8 * sizeof(GLfloat), texture_vertices,
               GL_STATIC_DRAW);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, nullptr);

  // Four vertices as a strip give the two triangles of the quad.
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindVertexArray(0);
  glDeleteVertexArrays(1, &vao);
  glDeleteBuffers(2, vbo);
}

}  // namespace orvanta
