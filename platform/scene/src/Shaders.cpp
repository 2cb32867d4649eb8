/*
 * Holds the GLSL texts of the renderer's stages as constant strings. The surface pair and the
 * vertex lighting block contain markers such as SURFACE_MODIFIER, which surfaceVertexSource and
 * surfaceFragmentSource replace by exact text, so rewording a marker or a replaced declaration
 * makes them throw. The environment formula stands in both the lighting block and the surface
 * fragment stage, and its constants must agree. Triangle numbers leave one stage as four colour
 * bytes and are joined in another: 258 is written as 2, 1, 0, 0 and read as 2 + 1 * 256. The
 * full-frame vertex stages build their triangle from gl_VertexID and read no attributes.
 */
#include "Shaders.h"

namespace plumora::scene::shaders {

// Matrices arrive in the scene's row-vector layout, which GLSL reads as the same matrices for column vectors.

const char* const surfaceVertex = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
layout(location = 1) in vec3 aNormal;
layout(location = 2) in vec2 aTexcoord;
layout(location = 3) in vec4 aTangent;
layout(location = 4) in vec4 aColor;

uniform mat4 uModel;
uniform mat3 uNormalMatrix;
uniform mat4 uViewProjection;
uniform mat4 uShadowMatrix[2];
uniform float uShadowNormalOffset[2];

out vec3 vWorld;
out vec3 vNormal;
out vec2 vTexcoord;
out vec4 vTangent;
out vec4 vColor;
out vec4 vShadow[2];

// The numbered triangles must cover exactly the samples that the frame's triangles do.
invariant gl_Position;

VERTEX_LIGHTING

void main()
{
    vec4 world = uModel * vec4(aPosition, 1.0);
    vWorld = world.xyz;
    vNormal = uNormalMatrix * aNormal;
    vTexcoord = aTexcoord;
    vTangent = vec4(mat3(uModel) * aTangent.xyz, aTangent.w);
    vColor = aColor;
    // Looking the shadow up a little off the surface keeps the filter's outer taps from shadowing the surface itself.
    vec3 offset = normalize(vNormal);
    vShadow[0] = uShadowMatrix[0] * vec4(world.xyz + offset * uShadowNormalOffset[0], 1.0);
    vShadow[1] = uShadowMatrix[1] * vec4(world.xyz + offset * uShadowNormalOffset[1], 1.0);
    gl_Position = uViewProjection * world;
    LIGHT_VERTEX
}
)";

// The environment's light, which varies slowly over a surface that is not metal and has no normal map, worked out at
// the vertices: its share of the surface's colour and its reflection, with the roughness of the map (or the value)
// at the vertex.
const char* const vertexLighting = R"(
const float PI = 3.14159265;
uniform vec3 uCameraPosition;
uniform sampler2D uEnvironment;
uniform vec3 uIrradiance;
uniform float uEnvironmentIntensity;
uniform float uEnvironmentLevels;
uniform float uVertexLevel;
ROUGHNESS_UNIFORMS
out vec3 vEnvironmentShare;
out vec3 vEnvironmentHighlight;

vec2 panorama(vec3 d)
{
    return vec2(atan(d.x, -d.z) / (2.0 * PI) + 0.5, acos(clamp(d.y, -1.0, 1.0)) / PI);
}

void lightVertex(vec3 world)
{
    vec3 n = normalize(vNormal);
    vec3 v = normalize(uCameraPosition - world);
    float rough = clamp(VERTEX_ROUGHNESS, 0.04, 1.0);
    const vec3 f0 = vec3(0.04);
    float nv = max(dot(n, v), 1e-4);
    {
        float c = 1.0 - nv;
        float c2 = c * c;
        vec3 fr = f0 + (max(vec3(1.0 - rough), f0) - f0) * (c2 * c2 * c);
        vec3 reflected = textureLod(uEnvironment, panorama(reflect(-v, n)), rough * uEnvironmentLevels).rgb;
        vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022), c1 = vec4(1.0, 0.0425, 1.04, -0.04);
        vec4 r = rough * c0 + c1;
        float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
        vec2 ab = vec2(-1.04, 1.04) * a004 + r.zw;
        vEnvironmentShare = (1.0 - fr) * uIrradiance * uEnvironmentIntensity;
        vEnvironmentHighlight = reflected * (fr * ab.x + ab.y) * uEnvironmentIntensity;
    }
}
)";

const char* const surfaceFragment = R"(#version 330 core
in vec3 vWorld;
in vec3 vNormal;
in vec2 vTexcoord;
in vec4 vTangent;
in vec4 vColor;
in vec4 vShadow[2];

ENVIRONMENT_VARYINGS

out vec4 fragColor;

const float PI = 3.14159265;
const int PHYSICALLY_BASED = 0, BLINN = 1, LAMBERT = 2, CONSTANT = 3;

PROPERTY_UNIFORMS

uniform int uLightingModel;
uniform float uShininess;
uniform float uAlpha;
uniform bool uHasTangents;
uniform bool uHasColors;
uniform vec3 uCameraPosition;
uniform vec3 uAmbient;
uniform bool uDiffuseHoldsSheen;
uniform int uLightCount;
uniform vec3 uLightDirection[4];
uniform vec3 uLightColor[4];
uniform int uShadowIndex[4];
uniform sampler2DShadow uShadowMap0;
uniform sampler2DShadow uShadowMap1;
uniform vec4 uShadowColor[2];
uniform bool uHasEnvironment;
uniform bool uUsesAlpha;
uniform bool uRoughnessInDiffuseAlpha;
uniform bool uEnvironmentPerVertex;
uniform sampler2D uEnvironment;
uniform vec3 uIrradiance;
uniform vec3 uEnvironmentMean;
uniform float uEnvironmentIntensity;
uniform float uEnvironmentLevels;
uniform float uSaturation;

/// The roughness map's value where it rides in the diffuse picture's alpha.
float packedRoughness = 1.0;

vec4 sampleProperty(sampler2D map, bool hasMap, vec4 color, mat4 transform, float intensity)
{
    if (!hasMap)
        return color * vec4(vec3(intensity), 1.0);
    vec2 uv = (transform * vec4(vTexcoord, 0.0, 1.0)).xy;
    return texture(map, uv) * vec4(vec3(intensity), 1.0);
}

vec2 panorama(vec3 d)
{
    return vec2(atan(d.x, -d.z) / (2.0 * PI) + 0.5, acos(clamp(d.y, -1.0, 1.0)) / PI);
}

/// One filtered 2 x 2 comparison; the map's texels are as wide as the light's softness.
float percentLit(sampler2DShadow map, vec4 position)
{
    vec3 p = position.xyz / position.w * 0.5 + 0.5;
    if (p.x <= 0.0 || p.x >= 1.0 || p.y <= 0.0 || p.y >= 1.0 || p.z >= 1.0)
        return 1.0;
    return texture(map, p);
}

/// How much of a light reaches the surface; the shadow colour's alpha says how much of it the shadow takes.
vec3 visibility(int index)
{
    float lit = index == 0 ? percentLit(uShadowMap0, vShadow[0]) : percentLit(uShadowMap1, vShadow[1]);
    vec4 shade = uShadowColor[index];
    return vec3(lit) + (1.0 - lit) * mix(vec3(1.0), shade.rgb, shade.a);
}

vec3 surfaceNormal(vec3 n)
{
    if (!normalHasMap)
        return n;
    vec3 t = sampleProperty(normalMap, true, vec4(0.0), normalTransform, 1.0).xyz * 2.0 - 1.0;
    t.xy *= normalIntensity;
    vec3 tangent, bitangent;
    if (uHasTangents) {
        tangent = normalize(vTangent.xyz - n * dot(n, vTangent.xyz));
        bitangent = cross(n, tangent) * vTangent.w;
    } else {
        vec3 dp1 = dFdx(vWorld), dp2 = dFdy(vWorld);
        vec2 duv1 = dFdx(vTexcoord), duv2 = dFdy(vTexcoord);
        vec3 dp2perp = cross(dp2, n), dp1perp = cross(n, dp1);
        tangent = dp2perp * duv1.x + dp1perp * duv2.x;
        bitangent = -(dp2perp * duv1.y + dp1perp * duv2.y);
        float scale = inversesqrt(max(dot(tangent, tangent), dot(bitangent, bitangent)) + 1e-20);
        tangent *= scale;
        bitangent *= scale;
    }
    return normalize(mat3(tangent, bitangent, n) * t);
}

/// Metal and roughness from their properties; each light through a microfacet model, then the environment's light.
/// `n` is the surface normal and `v` the direction to the camera, both in world space.
vec3 physicallyBasedColor(vec3 n, vec3 v, vec3 albedo, float occlusion)
{
    float metal = clamp(sampleProperty(metalnessMap, metalnessHasMap, metalnessColor, metalnessTransform,
                                       metalnessIntensity).r, 0.0, 1.0);
    float rough = clamp(uRoughnessInDiffuseAlpha ? packedRoughness * roughnessIntensity
                                                 : sampleProperty(roughnessMap, roughnessHasMap, roughnessColor,
                                                                  roughnessTransform, roughnessIntensity).r,
                        0.04, 1.0);
    vec3 f0 = mix(vec3(0.04), albedo, metal);
    float a2 = rough * rough * rough * rough;
    float k = (rough + 1.0) * (rough + 1.0) / 8.0;
    float nv = max(dot(n, v), 1e-4);
    vec3 color = uAmbient * albedo * occlusion;
    for (int i = 0; i < uLightCount; ++i) {
        vec3 l = -uLightDirection[i];
        float nl = max(dot(n, l), 0.0);
        if (nl <= 0.0)
            continue;
        vec3 h = normalize(l + v);
        float nh = max(dot(n, h), 0.0);
        float denominator = nh * nh * (a2 - 1.0) + 1.0;
        float d = a2 / (PI * denominator * denominator);
        float g = (nv / (nv * (1.0 - k) + k)) * (nl / (nl * (1.0 - k) + k));
        float c = 1.0 - max(dot(v, h), 0.0);
        float c2 = c * c;
        vec3 f = f0 + (1.0 - f0) * (c2 * c2 * c);
        vec3 specular = d * g * f / (4.0 * nv * nl + 1e-4);
        if (uDiffuseHoldsSheen) {
            // The same reflection at full roughness, seen from the front: the glow that the picture holds.
            float broad = (nv / (nv * 0.5 + 0.5)) * (nl / (nl * 0.5 + 0.5)) / PI;
            specular -= broad * 0.04 * (1.0 - metal) / (4.0 * nv * nl + 1e-4);
        }
        vec3 diffuse = (1.0 - f) * (1.0 - metal) * albedo / PI;
        vec3 lit = uShadowIndex[i] >= 0 ? visibility(uShadowIndex[i]) : vec3(1.0);
        color += (diffuse + specular) * uLightColor[i] * nl * PI * lit;
    }
    // The environment's reflection, spread as the roughest surface would, is the rest of the picture's glow.
    if (uHasEnvironment && uDiffuseHoldsSheen)
        color -= uEnvironmentMean * 0.04 * (1.0 - metal) * uEnvironmentIntensity * occlusion;
    if (uHasEnvironment && uEnvironmentPerVertex) {
        color += (albedo * vEnvironmentShare + vEnvironmentHighlight) * occlusion;
    } else if (uHasEnvironment) {
        float c = 1.0 - nv;
        float c2 = c * c;
        vec3 fr = f0 + (max(vec3(1.0 - rough), f0) - f0) * (c2 * c2 * c);
        // Light from everywhere alike: the mean of the environment.
        vec3 irradiance = uIrradiance;
        vec3 reflected = textureLod(uEnvironment, panorama(reflect(-v, n)), rough * uEnvironmentLevels).rgb;
        // An analytic fit of the split-sum lookup for glossy reflection.
        vec4 c0 = vec4(-1.0, -0.0275, -0.572, 0.022), c1 = vec4(1.0, 0.0425, 1.04, -0.04);
        vec4 r = rough * c0 + c1;
        float a004 = min(r.x * r.x, exp2(-9.28 * nv)) * r.x + r.y;
        vec2 ab = vec2(-1.04, 1.04) * a004 + r.zw;
        color += ((1.0 - fr) * (1.0 - metal) * albedo * irradiance + reflected * (fr * ab.x + ab.y)) *
                 uEnvironmentIntensity * occlusion;
    }
    return max(color, vec3(0.0));
}

/// Lambert's diffuse light for each light, with Blinn's highlight in the specular property's colour when asked.
vec3 classicColor(vec3 n, vec3 v, vec3 albedo, float occlusion)
{
    vec3 specularColor = sampleProperty(specularMap, specularHasMap, specularColor, specularTransform,
                                        specularIntensity).rgb;
    vec3 color = uAmbient * albedo * occlusion;
    for (int i = 0; i < uLightCount; ++i) {
        vec3 l = -uLightDirection[i];
        float nl = max(dot(n, l), 0.0);
        if (nl <= 0.0)
            continue;
        vec3 lit = uShadowIndex[i] >= 0 ? visibility(uShadowIndex[i]) : vec3(1.0);
        vec3 light = albedo * nl;
        if (uLightingModel == BLINN)
            light += specularColor * pow(max(dot(n, normalize(l + v)), 0.0), uShininess);
        color += light * uLightColor[i] * lit;
    }
    return color;
}

void main()
{
    vec4 base = sampleProperty(diffuseMap, diffuseHasMap, diffuseColor, diffuseTransform, diffuseIntensity);
    if (uRoughnessInDiffuseAlpha) {
        packedRoughness = base.a;
        base.a = 1.0;
    }
    if (uHasColors)
        base *= vColor;
    SURFACE_MODIFIER
    float alpha = 1.0;
    if (uUsesAlpha) {
        alpha = base.a * uAlpha;
        if (transparentHasMap)
            alpha *= sampleProperty(transparentMap, true, vec4(1.0), transparentTransform, 1.0).a;
        else
            alpha *= transparentColor.a;
    }

    vec3 n = normalize(vNormal);
    if (!gl_FrontFacing)
        n = -n;
    n = surfaceNormal(n);
    vec3 v = normalize(uCameraPosition - vWorld);
    float occlusion = sampleProperty(occlusionMap, occlusionHasMap, vec4(1.0), occlusionTransform, 1.0).r;
    vec3 emission = sampleProperty(emissionMap, emissionHasMap, emissionColor, emissionTransform,
                                   emissionIntensity).rgb;

    vec3 albedo = base.rgb;
    vec3 color;
    if (uLightingModel == CONSTANT) {
        color = albedo;
    } else if (uLightingModel == PHYSICALLY_BASED) {
        color = physicallyBasedColor(n, v, albedo, occlusion);
    } else {
        color = classicColor(n, v, albedo, occlusion);
    }
    color += emission;

    float luma = dot(color, vec3(0.2126, 0.7152, 0.0722));
    color = max(mix(vec3(luma), color, uSaturation), 0.0);
    vec3 encoded = mix(color * 12.92, 1.055 * pow(color, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, color));
    fragColor = vec4(encoded, clamp(alpha, 0.0, 1.0));
}
)";

// Puts a mesh into clip space from its position alone, read at location 0 as in the surface vertex
// stage, so a vertex array laid out for surfaces also serves here. The parentheses apply the model
// matrix to the vertex first and the view-projection to the result, the same order as
// `uViewProjection * world` there; without them GLSL would multiply the two matrices first, and
// rounding could differ between the two stages. Position (0, 0, 0) thus lands at uViewProjection
// times the model matrix's translation. No varyings are written, so it suits fragment stages that
// read none, such as depthFragment and triangleIdFragment.
const char* const depthVertex = R"(#version 330 core
layout(location = 0) in vec3 aPosition;
uniform mat4 uModel;
uniform mat4 uViewProjection;
void main()
{
    gl_Position = uViewProjection * (uModel * vec4(aPosition, 1.0));
}
)";

// An empty main is enough to draw depth: the rasteriser stores the interpolated depth by itself,
// and as nothing here discards or sets gl_FragDepth, the depth test can run before this stage.
// Alpha has no say, so a faint surface drawn with it writes the same depth as an opaque one. There
// is no colour output, which leaves colour undefined wherever a writable colour buffer is
// attached. Under OpenGL's default depth range, z / w = 0 is stored as 0.5, the same mapping as
// the `* 0.5 + 0.5` that percentLit applies before its comparison with a depth picture.
const char* const depthFragment = R"(#version 330 core
void main()
{
}
)";

// Numbers the nearest triangle at each pixel; 0 is left for none.
// The number's four bytes go to an 8-bit colour picture, lowest first: a software rasteriser writes those fastest.
const char* const triangleIdFragment = R"(#version 330 core
uniform uint uFirst;
layout(location = 0) out vec4 triangle;
void main()
{
    uint number = uFirst + uint(gl_PrimitiveID);
    triangle = vec4(uvec4(number, number >> 8, number >> 16, number >> 24) & 255u) / 255.0;
}
)";

// The triangle numbers of up to four samples of a pixel.
const char* const triangleGatherFragment = R"(#version 330 core
uniform sampler2DMS uTriangles;
uniform int uSamples;
layout(location = 0) out uvec4 triangles;
void main()
{
    ivec2 at = ivec2(gl_FragCoord.xy);
    triangles = uvec4(0u);
    for (int i = 0; i < uSamples; ++i) {
        uvec4 bytes = uvec4(texelFetch(uTriangles, at, i) * 255.0 + 0.5);
        triangles[i] = bytes.r | (bytes.g << 8) | (bytes.b << 16) | (bytes.a << 24);
    }
}
)";

// One mipmap level's texel, as a surface would look it up.
const char* const textureLevelFragment = R"(#version 330 core
uniform sampler2D uImage;
uniform float uLevel;
out vec4 fragColor;
void main()
{
    fragColor = textureLod(uImage, vec2(0.5), uLevel);
}
)";

// Vertices 0, 1 and 2 become the corners (-1, -1), (3, -1) and (-1, 3). The long edge passes
// through (1, 1), so the triangle covers the whole clip square and clipping cuts off the rest;
// unlike two triangles, it has no diagonal seam. vFrame runs from 0 to 2 over the triangle and
// hence from 0 to 1 over the visible part. The draw call must pass three vertices, with a vertex
// array bound even though no attribute is read. Depth is 0 in clip space, in front of the far
// plane that farVertex uses, so with depth testing on it could hide surfaces behind it.
const char* const backgroundVertex = R"(#version 330 core
out vec2 vFrame;
void main()
{
    // One triangle over the whole frame; the frame's v grows downwards, as the rows are read back.
    vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    vFrame = vec2(corner.x * 0.5 + 0.5, corner.y * 0.5 + 0.5);
    gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// One triangle over the whole frame at the far plane, so that the depth test keeps what surfaces drew.
const char* const farVertex = R"(#version 330 core
void main()
{
    vec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(corner, 1.0, 1.0);
}
)";

// The prepared background, one texel a pixel.
const char* const backdropFragment = R"(#version 330 core
uniform sampler2D uImage;
out vec4 fragColor;
void main()
{
    fragColor = texelFetch(uImage, ivec2(gl_FragCoord.xy), 0);
}
)";

// Looks the picture up through uTransform, then applies the same saturation and sRGB encoding as
// the end of the surface stage; the two must change together, or background and surfaces stop
// matching. Saturation 0 turns red (1, 0, 0) into grey 0.2126, 1 keeps it, and 2 gives a green of
// -0.2126, which max lifts to 0 because pow is undefined for negative bases. The encoding is
// linear below 0.0031308 and a power curve above: 0.001 becomes 0.0129 and 0.5 becomes about
// 0.735. The picture must therefore sample as linear light, and the target must not encode again.
const char* const backgroundFragment = R"(#version 330 core
in vec2 vFrame;
out vec4 fragColor;
uniform sampler2D uImage;
uniform mat4 uTransform;
uniform float uSaturation;
void main()
{
    vec3 color = texture(uImage, (uTransform * vec4(vFrame, 0.0, 1.0)).xy).rgb;
    float luma = dot(color, vec3(0.2126, 0.7152, 0.0722));
    color = max(mix(vec3(luma), color, uSaturation), 0.0);
    fragColor = vec4(mix(color * 12.92, 1.055 * pow(color, vec3(1.0 / 2.4)) - 0.055, step(0.0031308, color)), 1.0);
}
)";

} // namespace plumora::scene::shaders
