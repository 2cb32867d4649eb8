#pragma once

#include "scene/Image.h"
#include "scene/Math.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace plumora::scene {

enum class WrapMode { clamp, repeat, mirror };

/// A colour, a number (in `color.x`) or a picture, with how the picture is laid on the surface.
struct MaterialProperty {
    Vec4 color{1, 1, 1, 1}; ///< Linear RGBA; used where there is no picture.
    std::shared_ptr<const Image> image;
    float intensity = 1;
    WrapMode wrapS = WrapMode::repeat;
    WrapMode wrapT = WrapMode::repeat;
    Mat4 contentsTransform; ///< Applied to (u, v, 0, 1) before the picture is sampled.
    int mappingChannel = 0;

    void setNumber(float value) { color = {value, value, value, 1}, image.reset(); }
    void setColor(const Vec4& rgba) { color = rgba, image.reset(); }
    void setImage(std::shared_ptr<const Image> picture) { image = std::move(picture); }
};

enum class LightingModel { physicallyBased, blinn, lambert, constant };
enum class BlendMode { alpha, add, replace };

class Material {
public:
    std::string name;
    LightingModel lightingModel = LightingModel::blinn;
    MaterialProperty diffuse;
    MaterialProperty specular{{0, 0, 0, 1}};
    MaterialProperty normal;
    MaterialProperty ambientOcclusion;
    MaterialProperty emission{{0, 0, 0, 1}};
    MaterialProperty transparent;
    MaterialProperty metalness{{0, 0, 0, 1}};
    MaterialProperty roughness{{0.5f, 0.5f, 0.5f, 1}};
    float shininess = 25; ///< Blinn exponent.
    /// The diffuse colour is a photograph's, which already holds the skin's sheen as a broad glow: a physically
    /// based surface then takes that glow (a dielectric's reflection of each light as the roughest surface would
    /// spread it) back from its highlights, which keep their shape but no longer add to the colour on the whole.
    bool diffuseHoldsSheen = false;
    float transparency = 1; ///< Multiplies the alpha.
    bool doubleSided = false;
    bool readsFromDepthBuffer = true;
    bool writesToDepthBuffer = true;
    BlendMode blendMode = BlendMode::alpha;

    /// GLSL statements run once the surface's colour is known, before it is lit: they may change `base` (vec4,
    /// linear red, green, blue, alpha of the diffuse colour) and read `vTexcoord` and the values below.
    std::string shaderModifier;
    /// Values by key for the modifier, each declared to it as `uniform vec4 <key>`: colours as red, green, blue,
    /// alpha; numbers and flags in x.
    const std::map<std::string, Vec4>& values() const { return values_; }
    /// Throws `std::invalid_argument` for a key that is not a plain identifier (letters, digits, '_', not first a
    /// digit, not beginning with "gl_").
    void setValue(const std::string& key, const Vec4& value);
    std::optional<Vec4> value(const std::string& key) const;

private:
    std::map<std::string, Vec4> values_;
};

} // namespace plumora::scene
