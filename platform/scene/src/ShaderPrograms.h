#pragma once

// The OpenGL programs of the renderer: compiled and linked from their stages, with their uniforms looked up once, and
// the surface program's source made for the features of one kind of draw.

#include "scene/Math.h"

#include <epoxy/gl.h>

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plumora::scene {

/// Throws the OpenGL failure `what` as a `std::runtime_error`.
[[noreturn]] void failOpenGl(const std::string& what);

/// A linked program with its uniform locations looked up once.
class Program {
public:
    Program() = default;
    Program(const std::string& vertex, const std::string& fragment);
    Program(const Program&) = delete;
    Program& operator=(Program&& other) noexcept
    {
        std::swap(id_, other.id_);
        std::swap(locations_, other.locations_);
        return *this;
    }
    ~Program()
    {
        if (id_ != 0)
            glDeleteProgram(id_);
    }

    void use() const { glUseProgram(id_); }
    GLint at(const std::string& name)
    {
        const auto found = locations_.find(name);
        if (found != locations_.end())
            return found->second;
        return locations_[name] = glGetUniformLocation(id_, name.c_str());
    }
    void set(const std::string& name, int value) { glUniform1i(at(name), value); }
    void set(const std::string& name, std::uint32_t value) { glUniform1ui(at(name), value); }
    void set(const std::string& name, float value) { glUniform1f(at(name), value); }
    void set(const std::string& name, const Vec3& v) { glUniform3f(at(name), v.x, v.y, v.z); }
    void set(const std::string& name, const Vec4& v) { glUniform4f(at(name), v.x, v.y, v.z, v.w); }
    void set(const std::string& name, const Mat4& m) { glUniformMatrix4fv(at(name), 1, GL_FALSE, m.m.data()); }

private:
    GLuint id_ = 0;
    std::unordered_map<std::string, GLint> locations_;
};

/// What a surface program is compiled for. The driver then drops every branch and lookup that a draw does not need,
/// which a software rasteriser pays for at each pixel otherwise.
struct SurfaceFeatures {
    int lightingModel = 0;
    unsigned maps = 0; ///< Bit i: property i of `materialProperties` has a picture.
    bool tangents = false;
    bool colors = false;
    bool environment = false;
    bool usesAlpha = true;
    bool roughnessInDiffuseAlpha = false; ///< The roughness map rides in the diffuse picture's alpha.
    /// The environment's light is worked out at the vertices (physically based surfaces that are not metal and have
    /// no normal map).
    bool environmentPerVertex = false;
    int lightCount = 0;
    std::array<int, 4> shadowIndex{-1, -1, -1, -1};
    std::string modifier;
    std::vector<std::string> valueKeys;

    std::string key() const
    {
        std::string text = std::to_string(lightingModel) + "/" + std::to_string(maps) + "/" + std::to_string(tangents) +
                           std::to_string(colors) + std::to_string(environment) + std::to_string(usesAlpha) +
                           std::to_string(roughnessInDiffuseAlpha) + std::to_string(environmentPerVertex) + "/" +
                           std::to_string(lightCount);
        for (const int index : shadowIndex)
            text += "," + std::to_string(index);
        for (const std::string& name : valueKeys)
            text += "/" + name;
        return text + "/" + modifier;
    }
};

/// The surface program's fragment stage for these features, with every choice that they settle made a constant.
std::string surfaceFragmentSource(const SurfaceFeatures& features);

/// Its vertex stage. Every variant places the vertices alike.
std::string surfaceVertexSource(const SurfaceFeatures& features);

} // namespace plumora::scene
