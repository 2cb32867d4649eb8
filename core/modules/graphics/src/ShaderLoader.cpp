/*
 * Turns base64 text into GLSL, compiles it and links a vertex and a fragment stage into one
 * program. The constructor goes through loadShader for both stages and either ends with a linked
 * program or throws after deleting what it created. Afterwards disposeOpenGLResources gives the
 * objects back. All of this except the decoding needs the owning OpenGL context to be current on
 * the calling thread.
 */
#include "graphics/Shaders.h"

#include "base/Check.h"

#include <b64/decode.h>
#include <epoxy/gl.h>

#include <sstream>
#include <stdexcept>
#include <vector>

namespace vendrill {

std::string decodeShaderFromBase64(const std::string& text)
{
    std::istringstream in(text);
    std::ostringstream out;
    // The libb64 decoder skips characters outside its alphabet, line breaks included, and reports
    // no error for malformed text.
    base64::decoder().decode(in, out);
    return out.str();
}

uint32_t loadShader(int type, const std::string& source, const std::string& label)
{
    // GLSL wants the version directive ahead of all other code, so a source must not bring its
    // own. The added line also moves the line numbers in compile errors up by one.
    const std::string text = "#version 130\n" + source;
    const GLuint shader = glCreateShader(static_cast<GLenum>(type));
    if (shader == 0)
        throw std::runtime_error("Unable to create shader. Type: " + std::to_string(type));
    const char* sources[] = {text.c_str()};
    glShaderSource(shader, 1, sources, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE)
        return shader;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length > 0) {
        std::vector<char> log(static_cast<size_t>(length) + 1, '\0');
        glGetShaderInfoLog(shader, length, nullptr, log.data());
        LOG(ERROR) << "loadShader"
                   << " compilation failed for shader: " << label << ". Error msg: " << log.data();
    }
    // The log has to be read before this, since deleting the shader discards it.
    glDeleteShader(shader);
    throw std::runtime_error("Unable to compile shader");
}

ShaderLoader::ShaderLoader(const std::string& vertexSource, const std::string& fragmentSource, const std::string& label)
    : label_(label)
{
    vertexShader_ = loadShader(GL_VERTEX_SHADER, vertexSource, label);
    // A constructor that throws gets no destructor call, so the stages are released here. The
    // vertex stage compiles outside the try because loadShader deletes its own shader on failure.
    try {
        fragmentShader_ = loadShader(GL_FRAGMENT_SHADER, fragmentSource, label);
        program_ = glCreateProgram();
        if (program_ == 0)
            throw std::runtime_error("Unable to create program");
        glAttachShader(program_, vertexShader_);
        glAttachShader(program_, fragmentShader_);
        glLinkProgram(program_);
        GLint linked = GL_FALSE;
        glGetProgramiv(program_, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            GLint length = 0;
            glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &length);
            std::string message = "Unable to link program";
            if (length > 0) {
                std::vector<char> log(static_cast<size_t>(length), '\0');
                glGetProgramInfoLog(program_, length, nullptr, log.data());
                message = log.data();
            }
            glDeleteProgram(program_);
            program_ = 0;
            throw std::runtime_error(message);
        }
    } catch (...) {
        // A loader whose construction failed leaves no OpenGL object behind.
        if (fragmentShader_ != 0)
            glDeleteShader(fragmentShader_);
        glDeleteShader(vertexShader_);
        throw;
    }
}

void ShaderLoader::disposeOpenGLResources()
{
    LOG(INFO) << "void vendrill::ShaderLoader::disposeOpenGLResources()"
              << " starts...";
    // A zero program marks a loader as already disposed, which makes a second call harmless.
    if (program_ == 0)
        return;
    LOG(INFO) << "void vendrill::ShaderLoader::disposeOpenGLResources()"
              << " deleting shaders and a program...";
    glDetachShader(program_, vertexShader_);
    glDetachShader(program_, fragmentShader_);
    // OpenGL keeps an attached shader alive until it is detached, hence the detaching first.
    glDeleteShader(vertexShader_);
    glDeleteShader(fragmentShader_);
    glDeleteProgram(program_);
    vertexShader_ = fragmentShader_ = program_ = 0;
}

void deleteShaderLoader(ShaderLoader* loader)
{
    if (loader == nullptr)
        return;
    // The object names live in the loader, so they must be used before it is deleted.
    loader->disposeOpenGLResources();
    delete loader;
}

} // namespace vendrill
