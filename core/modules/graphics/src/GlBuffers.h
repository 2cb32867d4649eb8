#pragma once

// Buffer and texture helpers that the viewers' drawing and camera share. A context must be current.

#include <epoxy/gl.h>

#include <cstddef>
#include <cstdint>

namespace vendrill::gl {

inline GLuint makeStaticBuffer(const void* data, size_t bytes)
{
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return buffer;
}

inline void deleteBuffer(uint32_t& buffer)
{
    if (buffer != 0)
        glDeleteBuffers(1, &buffer);
    buffer = 0;
}

inline void deleteTexture(uint32_t& texture)
{
    if (texture != 0)
        glDeleteTextures(1, &texture);
    texture = 0;
}

} // namespace vendrill::gl
