#pragma once

namespace plumora::scene::shaders {

/// Names of the material properties that the surface shader samples; each has a colour, a map, a flag, a
/// transform and an intensity uniform, such as "diffuseColor", "diffuseMap", "diffuseHasMap".
inline constexpr const char* materialProperties[] = {"diffuse",  "specular",    "normal",    "occlusion",
                                                     "emission", "transparent", "metalness", "roughness"};

extern const char* const surfaceVertex;
extern const char* const vertexLighting;
extern const char* const surfaceFragment;
extern const char* const depthVertex;
extern const char* const depthFragment;
extern const char* const triangleIdFragment;
extern const char* const triangleGatherFragment;
extern const char* const textureLevelFragment;
extern const char* const backgroundVertex;
extern const char* const backgroundFragment;
extern const char* const farVertex;
extern const char* const backdropFragment;

} // namespace plumora::scene::shaders
