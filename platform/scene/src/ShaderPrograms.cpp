/*
 * Builds OpenGL programs from source text and makes the surface shader's source for one set of
 * features. The two surface functions fill the markers in the shader templates and turn feature
 * uniforms into constants, and a Program compiles the two stages, links them and throws with the
 * driver's log on failure. Both functions must be given the same features, because the fragment
 * stage's inputs have to match the vertex stage's outputs. Compiling and linking need a current
 * OpenGL context, while making the sources is plain string work.
 */
#include "ShaderPrograms.h"

#include "Shaders.h"

#include <algorithm>
#include <stdexcept>

namespace plumora::scene {
namespace {

GLuint compile(GLenum stage, const std::string& source)
{
    const GLuint shader = glCreateShader(stage);
    const char* text = source.c_str();
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    GLint ok = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[4096] = {};
        glGetShaderInfoLog(shader, sizeof log, nullptr, log);
        // The log has to be read before the shader is deleted, and the deletion has to come before
        // the throw, since nothing else holds the id.
        glDeleteShader(shader);
        failOpenGl(std::string("a shader does not compile: ") + log);
    }
    return shader;
}

void replaceOnce(std::string& text, const std::string& from, const std::string& to)
{
    // Only the first match is replaced. Throwing on a missing one makes a template whose wording
    // has drifted from its callers fail here instead of yielding a shader without its constant.
    const size_t at = text.find(from);
    if (at == std::string::npos)
        throw std::logic_error("the surface shader lacks \"" + from + "\"");
    text.replace(at, from.size(), to);
}

} // namespace

void failOpenGl(const std::string& what)
{
    throw std::runtime_error("OpenGL: " + what);
}

Program::Program(const std::string& vertex, const std::string& fragment)
{
    const GLuint v = compile(GL_VERTEX_SHADER, vertex);
    const GLuint f = compile(GL_FRAGMENT_SHADER, fragment);
    id_ = glCreateProgram();
    glAttachShader(id_, v);
    glAttachShader(id_, f);
    glLinkProgram(id_);
    // Deleting an attached shader only marks it; OpenGL frees it once the program that holds it is
    // gone.
    glDeleteShader(v);
    glDeleteShader(f);
    GLint ok = 0;
    glGetProgramiv(id_, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[4096] = {};
        glGetProgramInfoLog(id_, sizeof log, nullptr, log);
        failOpenGl(std::string("a program does not link: ") + log);
    }
}

std::string surfaceFragmentSource(const SurfaceFeatures& features)
{
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    std::string uniforms;
    // Bit i follows the order of `materialProperties`: maps = 129 sets bits 0 and 7, so
    // diffuseHasMap and roughnessHasMap become true and the other flags false.
    for (size_t i = 0; i < std::size(shaders::materialProperties); ++i) {
        const std::string name = shaders::materialProperties[i];
        uniforms += "uniform vec4 " + name + "Color;\nconst bool " + name +
                    "HasMap = " + flag((features.maps >> i) & 1u) + ";\nuniform sampler2D " + name +
                    "Map;\nuniform mat4 " + name + "Transform;\nuniform float " + name + "Intensity;\n";
    }
    for (const std::string& name : features.valueKeys)
        uniforms += "uniform vec4 " + name + ";\n";
    std::string source = shaders::surfaceFragment;
    replaceOnce(source, "PROPERTY_UNIFORMS", uniforms);
    // The braces give the modifier its own scope: it can change main's `base`, while names that it
    // declares end before main declares its own, such as `alpha`.
    replaceOnce(source, "SURFACE_MODIFIER", "{\n" + features.modifier + "\n}");
    // A uniform replaced by a constant has no location any more, so Program::set on its name gets
    // -1 from at(), which glUniform ignores.
    replaceOnce(source, "uniform int uLightingModel;",
                "const int uLightingModel = " + std::to_string(features.lightingModel) + ";");
    replaceOnce(source, "uniform bool uHasTangents;", "const bool uHasTangents = " + flag(features.tangents) + ";");
    replaceOnce(source, "uniform bool uHasColors;", "const bool uHasColors = " + flag(features.colors) + ";");
    replaceOnce(source, "uniform int uLightCount;",
                "const int uLightCount = " + std::to_string(features.lightCount) + ";");
    // The default indices with a 0 in front become `int[4](0, -1, -1, -1);`. A negative entry
    // leaves that light unshadowed, 0 reads the first shadow map and 1 the second.
    std::string shadows = "const int uShadowIndex[4] = int[4](";
    for (size_t i = 0; i < 4; ++i)
        shadows += std::to_string(features.shadowIndex[i]) + (i < 3 ? ", " : ");");
    replaceOnce(source, "uniform int uShadowIndex[4];", shadows);
    replaceOnce(source, "uniform bool uHasEnvironment;",
                "const bool uHasEnvironment = " + flag(features.environment) + ";");
    replaceOnce(source, "uniform bool uUsesAlpha;", "const bool uUsesAlpha = " + flag(features.usesAlpha) + ";");
    const bool perVertex = features.environmentPerVertex && features.environment;
    replaceOnce(source, "uniform bool uEnvironmentPerVertex;",
                "const bool uEnvironmentPerVertex = " + flag(perVertex) + ";");
    // Without per-vertex light the names become plain globals: the branch that reads them must
    // still compile although its condition is a false constant, and the vertex stage then has no
    // such outputs.
    replaceOnce(source, "ENVIRONMENT_VARYINGS",
                perVertex ? "in vec3 vEnvironmentShare;\nin vec3 vEnvironmentHighlight;"
                          : "vec3 vEnvironmentShare;\nvec3 vEnvironmentHighlight;");
    replaceOnce(source, "uniform bool uRoughnessInDiffuseAlpha;",
                "const bool uRoughnessInDiffuseAlpha = " + flag(features.roughnessInDiffuseAlpha) + ";");
    return source;
}

std::string surfaceVertexSource(const SurfaceFeatures& features)
{
    std::string source = shaders::surfaceVertex;
    if (!features.environmentPerVertex || !features.environment) {
        replaceOnce(source, "VERTEX_LIGHTING", "");
        replaceOnce(source, "LIGHT_VERTEX", "");
        return source;
    }
    std::string lighting = shaders::vertexLighting;
    // Bit 7 is roughness, the eighth name in `materialProperties`, so reordering that list would
    // break this test.
    const bool roughnessMap = (features.maps >> 7) & 1u;
    // These uniforms keep the fragment stage's names and types: a linked program has one uniform
    // per name, so one value feeds both stages.
    std::string uniforms = "uniform float roughnessIntensity;\n";
    std::string roughness;
    // Packed roughness wins over a separate map, as it does in the fragment stage. The lookups
    // name their mipmap level because a vertex stage has no screen derivatives to choose one from.
    if (features.roughnessInDiffuseAlpha) {
        uniforms += "uniform sampler2D diffuseMap;\nuniform mat4 diffuseTransform;\n";
        roughness = "textureLod(diffuseMap, (diffuseTransform * vec4(aTexcoord, 0.0, 1.0)).xy, uVertexLevel).a * "
                    "roughnessIntensity";
    } else if (roughnessMap) {
        uniforms += "uniform sampler2D roughnessMap;\nuniform mat4 roughnessTransform;\n";
        roughness = "textureLod(roughnessMap, (roughnessTransform * vec4(aTexcoord, 0.0, 1.0)).xy, uVertexLevel).r * "
                    "roughnessIntensity";
    } else {
        uniforms += "uniform vec4 roughnessColor;\n";
        roughness = "roughnessColor.r * roughnessIntensity";
    }
    replaceOnce(lighting, "ROUGHNESS_UNIFORMS", uniforms);
    replaceOnce(lighting, "VERTEX_ROUGHNESS", roughness);
    replaceOnce(source, "VERTEX_LIGHTING", lighting);
    replaceOnce(source, "LIGHT_VERTEX", "lightVertex(world.xyz);");
    return source;
}

} // namespace plumora::scene
