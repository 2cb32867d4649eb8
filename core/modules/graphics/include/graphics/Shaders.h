#pragma once

// The preview renderers' GLSL programs. Each source is kept as base64 text without a "#version" line; `loadShader`
// puts "#version 130" in front. Every call that touches OpenGL needs a context current on the calling thread.

#include <cstdint>
#include <string>

namespace vendrill {

extern std::string file_animatedmodelshader_vertex_glsl;
extern std::string file_backgroundshader_fragment_glsl;
extern std::string file_backgroundshader_vertex_glsl;
extern std::string file_modelshader_fragment_glsl;
extern std::string file_modelshader_vertex_glsl;
extern std::string file_outlinemodelshader_fragment_glsl;
extern std::string file_outlinemodelshader_vertex_glsl;
extern std::string file_rampandrecoloringmodelshader_fragment_glsl;
extern std::string file_rampmodelshader_fragment_glsl;
extern std::string file_skeletonmodelshader_vertex_glsl;

std::string get_file_animatedmodelshader_vertex_glsl();
std::string get_file_backgroundshader_fragment_glsl();
std::string get_file_backgroundshader_vertex_glsl();
std::string get_file_modelshader_fragment_glsl();
std::string get_file_modelshader_vertex_glsl();
std::string get_file_outlinemodelshader_fragment_glsl();
std::string get_file_outlinemodelshader_vertex_glsl();
std::string get_file_rampandrecoloringmodelshader_fragment_glsl();
std::string get_file_rampmodelshader_fragment_glsl();
std::string get_file_skeletonmodelshader_vertex_glsl();

std::string decodeShaderFromBase64(const std::string& text);

/// A compiled shader of `type` (GL_VERTEX_SHADER or GL_FRAGMENT_SHADER). Throws std::runtime_error on failure and
/// leaves no shader behind.
uint32_t loadShader(int type, const std::string& source, const std::string& label);

/// A linked program of one vertex and one fragment shader. It owns the three objects until
/// `disposeOpenGLResources`; destroying the loader never touches OpenGL.
class ShaderLoader {
public:
    /// Throws std::runtime_error when a shader does not compile or the program does not link.
    ShaderLoader(const std::string& vertexSource, const std::string& fragmentSource, const std::string& label);
    ShaderLoader(const ShaderLoader&) = delete;
    ShaderLoader& operator=(const ShaderLoader&) = delete;

    uint32_t getProgram() const { return program_; }
    void disposeOpenGLResources();

private:
    uint32_t vertexShader_ = 0;
    uint32_t fragmentShader_ = 0;
    uint32_t program_ = 0;
    std::string label_;
};

/// Disposes of the loader's OpenGL objects, then frees it; nothing for null.
void deleteShaderLoader(ShaderLoader* loader);

} // namespace vendrill
