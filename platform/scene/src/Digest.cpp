/*
 * Folds what a frame shows into one 64-bit number by walking the visible tree from the root, then
 * adding the background and the lighting environment. Each value goes into the same running hash,
 * so the order of the calls is part of the result. Nodes, geometries and pictures enter by
 * address, so a digest means something only within the running process. A new field that changes
 * the picture has to be added here, or its changes go unnoticed.
 */
#include "scene/Scene.h"

#include "scene/Deformers.h"
#include "scene/Geometry.h"
#include "scene/Light.h"
#include "scene/Material.h"

#include <cstring>

namespace plumora::scene {
namespace {

/// FNV-1a over the bytes of what a frame shows.
class Digest {
public:
    void bytes(const void* data, size_t size)
    {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < size; ++i)
            value_ = (value_ ^ p[i]) * 1099511628211ull;
    }
    // Hashes the value's raw bytes, so T must hold its data in itself and have no padding, whose
    // bytes could differ between equal values. 0 and -0 count as different.
    template <typename T>
    void add(const T& value)
    {
        bytes(&value, sizeof value);
    }
    void add(const std::string& text)
    {
        // The length goes first to mark where a text ends; without it "ab", "c" would hash like
        // "a", "bc".
        add(text.size());
        bytes(text.data(), text.size());
    }
    void add(const Mat4& matrix) { bytes(matrix.m.data(), sizeof matrix.m); }
    void add(const void* pointer) { bytes(&pointer, sizeof pointer); }
    std::uint64_t value() const { return value_; }

private:
    std::uint64_t value_ = 14695981039346656037ull;
};

void addProperty(Digest& digest, const MaterialProperty& property)
{
    digest.add(property.color);
    digest.add(static_cast<const void*>(property.image.get()));
    digest.add(property.intensity);
    digest.add(property.wrapS);
    digest.add(property.wrapT);
    digest.add(property.contentsTransform);
    digest.add(property.mappingChannel);
}

void addMaterial(Digest& digest, const Material& material)
{
    digest.add(material.lightingModel);
    for (const MaterialProperty* property :
         {&material.diffuse, &material.specular, &material.normal, &material.ambientOcclusion, &material.emission,
          &material.transparent, &material.metalness, &material.roughness})
        addProperty(digest, *property);
    digest.add(material.shininess);
    digest.add(material.transparency);
    digest.add(material.doubleSided);
    digest.add(material.diffuseHoldsSheen);
    digest.add(material.readsFromDepthBuffer);
    digest.add(material.writesToDepthBuffer);
    digest.add(material.blendMode);
    digest.add(material.shaderModifier);
    for (const auto& [key, value] : material.values()) {
        digest.add(key);
        digest.add(value);
    }
}

void addNode(Digest& digest, const Node& node)
{
    digest.add(static_cast<const void*>(&node));
    digest.add(node.hidden);
    // Nothing under a hidden node shows, so changes there leave the digest alone; the flag itself
    // is already in.
    if (node.hidden)
        return;
    digest.add(node.transform());
    digest.add(node.opacity);
    digest.add(node.renderingOrder);
    digest.add(node.castsShadow);
    if (node.geometry) {
        digest.add(static_cast<const void*>(node.geometry.get()));
        digest.add(node.geometry->revision());
        for (const auto& material : node.geometry->materials)
            if (material)
                addMaterial(digest, *material);
    }
    if (node.morpher) {
        digest.add(node.morpher->calculationMode);
        for (const float weight : node.morpher->weights())
            digest.add(weight);
    }
    if (node.skinner)
        for (const auto& bone : node.skinner->bones())
            digest.add(bone ? bone->worldTransform() : Mat4::identity());
    if (node.light) {
        const Light& light = *node.light;
        digest.add(light.type);
        digest.add(light.color);
        digest.add(light.intensity);
        digest.add(light.castsShadow);
        digest.add(light.shadowColor);
        digest.add(light.shadowRadius);
        digest.add(light.shadowMapSize);
    }
    if (node.camera) {
        const Camera& camera = *node.camera;
        digest.add(camera.fieldOfView);
        digest.add(camera.zNear);
        digest.add(camera.zFar);
        // The flag tells a missing matrix from a present one, and the matrix is read only when it
        // is there.
        digest.add(camera.projectionTransform.has_value());
        if (camera.projectionTransform)
            digest.add(*camera.projectionTransform);
        digest.add(camera.saturation);
        digest.add(camera.saturatesSurfaces);
    }
    // The count fixes the shape of the tree: a chain of three nodes gives 1, 1, 0, while a parent
    // with two leaves gives 2, 0, 0.
    digest.add(node.children().size());
    for (const auto& child : node.children())
        addNode(digest, *child);
}

} // namespace

std::uint64_t Scene::digest() const
{
    Digest digest;
    addNode(digest, *root_);
    digest.add(background.color);
    digest.add(static_cast<const void*>(background.image.get()));
    digest.add(background.contentsTransform);
    digest.add(static_cast<const void*>(lightingEnvironment.image.get()));
    digest.add(lightingEnvironment.intensity);
    digest.add(lightingEnvironment.lightsSurfaces);
    return digest.value();
}

} // namespace plumora::scene
