// The GLSL sources of the preview renderers, kept as base64 text. Model shaders end their lines with CR LF.

#include "graphics/Shaders.h"

#include "base/Base64.h"

#include <sstream>

namespace vendrill {
namespace {

// Template for the vertex stages of the plain, blendshape and skinned models. %DEFORM% may change
// position and declare locals; %CLIP% and %WORLD% are expressions that run after it and must read
// position, or the deformation is lost. The normal goes through modelMat_IT with w = 1, so the top
// three entries of that matrix's fourth column must be zero for the lighting not to depend on
// where the model stands. The out variables must keep the names and types that kModelFragment
// reads.
constexpr const char* kModelVertex = R"(uniform mat4 modelViewProjectionMat;
uniform mat4 modelMat;
uniform mat4 modelMat_IT;
uniform mat4 viewMat_I;
uniform highp vec3 lightPosition[4];

in vec3 vertexPosition;
in vec3 vertexNormal;
in vec2 vertexUV;
%DECLARATIONS%
out mediump vec2 v_UV;
out mediump vec3 v_normal;
out mediump vec3 v_lightDir[4];
out mediump vec3 v_camDir;
out mediump vec3 v_reflectedCamDir;

void main()
{
    vec3 position = vertexPosition;
%DEFORM%
    gl_Position = %CLIP%;
    v_UV = vertexUV;
    vec3 worldPosition = (%WORLD%).xyz;
    v_normal = normalize((modelMat_IT * vec4(normalize(vertexNormal), 1.0)).xyz);
    for (int i = 0; i < 4; ++i)
        v_lightDir[i] = lightPosition[i] - worldPosition;
    vec3 cameraPosition = (viewMat_I * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
    vec3 toVertex = worldPosition - cameraPosition;
    v_camDir = -toVertex;
    v_reflectedCamDir = normalize(reflect(toVertex, v_normal));
}
)";

// Despite its name, blendshapesInRow counts the vertices that share a texture row. With 50
// vertices a row and 30 shapes, vertex 120 sits in row 2 and its shapes start at column (120 -
// 100) * 30 = 600. The weight array's size must stay equal to the limit of 100 in
// kBlendshapeDeform. vertexIndex is an integer attribute and needs glVertexAttribIPointer. The
// switch applyBlendshapes may occur only once here and once in kBlendshapeDeform, because the
// outline shader renames just the first occurrence.
constexpr const char* kBlendshapeDeclarations = R"(in int vertexIndex;
uniform sampler2D blendshapesSampler;
uniform highp float blendshapesWeights[100];
uniform int blendshapesCount;
uniform int blendshapesInRow;
uniform bool applyBlendshapes;
)";

// The texels of a vertex's shapes lie blendshapesCount apart, but only the first 100 have a weight.
constexpr const char* kBlendshapeDeform = R"(    if (applyBlendshapes) {
        int row = vertexIndex / blendshapesInRow;
        int firstColumn = (vertexIndex - row * blendshapesInRow) * blendshapesCount;
        for (int i = 0; i < min(blendshapesCount, 100); ++i)
            position += texelFetch(blendshapesSampler, ivec2(firstColumn + i, row), 0).xyz * blendshapesWeights[i];
    }
)";

// The joint numbers arrive as floats and are cut to int for indexing, so they must lie between 0
// and 199.
constexpr const char* kSkinDeclarations = R"(uniform mat4 jointMatrix[200];
in vec4 joints;
in vec4 jointsWeight;
)";

// Blends four joint matrices into the local skin, which the clip and world expressions of the
// skinned shader use. The four weights should add up to 1: the world position takes xyz without
// dividing by w, so a sum of 0.5 would halve it.
constexpr const char* kSkinMatrix =
    R"(    mat4 skin = jointsWeight.x * jointMatrix[int(joints.x)] + jointsWeight.y * jointMatrix[int(joints.y)] +
                jointsWeight.z * jointMatrix[int(joints.z)] + jointsWeight.w * jointMatrix[int(joints.w)];
)";

constexpr const char* kModelFragment = R"(uniform sampler2D textureSampler;
uniform sampler2D metallnessMap;
uniform sampler2D roughnessMap;
uniform bool isSurface;
uniform bool isAlphaTest;
uniform bool useLighting;
uniform bool usePBR;
uniform highp float alphaTestValue;

in mediump vec2 v_UV;
in mediump vec3 v_normal;
in mediump vec3 v_lightDir[4];
in mediump vec3 v_camDir;
in mediump vec3 v_reflectedCamDir;
out vec4 FragColor;

const float PI = 3.14159265358979323846264338327950288419716939937510;

float DistributionGGX(vec3 N, vec3 H, float roughness)
{
    float a = roughness * roughness;
    float a2 = a * a;
    float c = max(dot(N, H), 0.0);
    float d = c * c * (a2 - 1.0) + 1.0;
    return a2 / (PI * d * d);
}

float GeometrySchlickGGX(float c, float roughness)
{
    float k = (roughness + 1.0) * (roughness + 1.0) / 8.0;
    return c / (c * (1.0 - k) + k);
}

float GeometrySmith(vec3 N, vec3 V, vec3 L, float roughness)
{
    return GeometrySchlickGGX(max(dot(N, L), 0.0), roughness) * GeometrySchlickGGX(max(dot(N, V), 0.0), roughness);
}

vec3 fresnelSchlick(float c, vec3 F0)
{
    return F0 + (1.0 - F0) * pow(1.0 - c, 4.0);
}

void main()
{
    if (isSurface) {
        FragColor = vec4(vec3(0.3 + 0.5 * max(dot(v_normal, v_lightDir[0]), 0.0)), 1.0);
        return;
    }
    vec4 t = texture(textureSampler, v_UV);
    vec3 albedo = vec3(t.b, t.g, t.r);
    if (isAlphaTest) {
        if (t.a < alphaTestValue)
            discard;
        FragColor = vec4(albedo, 1.0);
    } else if (useLighting && usePBR) {
        float metallic = texture(metallnessMap, v_UV).r;
        float roughness = texture(roughnessMap, v_UV).r;
        vec3 F0 = mix(vec3(0.04), albedo, metallic);
        vec3 N = v_normal;
        vec3 V = normalize(v_camDir);
        vec3 sum = vec3(0.0);
        for (int i = 0; i < 4; ++i) {
            vec3 L = normalize(v_lightDir[i]);
            vec3 H = normalize(V + L);
            float radiance = 0.4;
            float NDF = DistributionGGX(N, H, roughness);
            float G = GeometrySmith(N, V, L, roughness);
            vec3 F = fresnelSchlick(max(dot(H, V), 0.0), F0);
            vec3 specular = NDF * G * F / (4.0 * max(dot(V, N), 0.0) * max(dot(L, N), 0.0) + 0.001);
            vec3 kD = (vec3(1.0) - F) * (1.0 - metallic);
            sum += (kD * albedo / PI + specular) * radiance * max(dot(N, L), 0.0);
        }
        FragColor = vec4(albedo * 0.8 + sum, t.a);
    } else if (useLighting) {
        float light = max(dot(v_normal, v_lightDir[0]), 0.0);
        FragColor = vec4(albedo * 0.4 + albedo * 0.6 * light, t.a);
    } else {
        FragColor = vec4(albedo, t.a);
    }
}
)";

// Positions are already in clip space and no matrix applies. With w = 1 the depth is 0.999, just
// short of the far plane, so under the usual less-than depth test models cover the background.
constexpr const char* kBackgroundVertex = R"(in vec2 vertexPosition;
in vec2 vertexUV;
out mediump vec2 textureCoordinate;

void main()
{
    gl_Position = vec4(vertexPosition, 0.999, 1.0);
    textureCoordinate = vertexUV;
}
)";

// Channels pass through unswapped, unlike in kModelFragment, so this texture must be uploaded with
// red first.
constexpr const char* kBackgroundFragment = R"(uniform sampler2D backgroundTexture;
in mediump vec2 textureCoordinate;
out vec4 FragColor;

void main()
{
    FragColor = texture(backgroundTexture, textureCoordinate);
}
)";

// Draws the mesh slightly swollen: each vertex moves on screen along its projected normal.
// Multiplying by p.z roughly cancels the later perspective division, since z and w are close for
// points well beyond the near plane, and so the outline keeps about the same width at any
// distance. The small push in depth lets the model itself win over its outline where the two
// overlap.
constexpr const char* kOutlineVertex = R"(uniform mat4 mvpMat;
uniform mat4 modelWorldMat_IT;
uniform mat4 viewMat;
uniform mat4 projMat;
uniform highp float outlineWidth;

in vec3 vertexPosition;
in vec3 vertexNormal;
%DECLARATIONS%
void main()
{
    vec3 position = vertexPosition;
%DEFORM%
    vec4 p = mvpMat * vec4(position, 1.0);
    vec3 normal = normalize((modelWorldMat_IT * vec4(vertexNormal, 1.0)).xyz);
    vec4 viewNormal = vec4(normal, 1.0) * viewMat;
    vec2 offset = (projMat * vec4(viewNormal.x, viewNormal.y, 0.0, 1.0)).xy;
    p.xy += offset * outlineWidth * p.z;
    p.z += 0.0005;
    gl_Position = p;
}
)";

constexpr const char* kOutlineFragment = R"(uniform vec3 outlineColor;
out vec4 FragColor;

void main()
{
    FragColor = vec4(outlineColor, 1.0);
}
)";

// Shared body of the two ramp shaders. The dot product is moved from -1..1 to 0..1, so a surface
// edge-on to the light reads the middle of the ramp at 0.5. Sampling at (d, d) works for a ramp
// running along either axis. A useRampTexture of 0 replaces the ramp with white and leaves the
// texture as it is. The vertex stage must supply v_vertex, which kModelVertex does not write. The
// %COLOUR% part receives r and must set FragColor.
constexpr const char* kRampBody = R"(uniform sampler2D textureSampler;
uniform sampler2D rampSampler;
uniform vec3 lightPosition;
uniform float useRampTexture;
%DECLARATIONS%
in mediump vec2 v_UV;
in vec3 v_vertex;
in mediump vec3 v_normal;
out vec4 FragColor;
%FUNCTIONS%
void main()
{
    vec3 lightDirection = normalize(lightPosition - v_vertex);
    float d = dot(v_normal, lightDirection) * 0.5 + 0.5;
    vec4 ramp = texture(rampSampler, vec2(d, d));
    ramp = useRampTexture * ramp + (1.0 - useRampTexture) * vec4(1.0);
    vec4 r = texture(textureSampler, v_UV) * ramp;
%COLOUR%
}
)";

// All three hold hue, saturation and value in 0..1, not RGB; the mask texture carries them for
// each texel.
constexpr const char* kRecolourDeclarations = R"(uniform sampler2D eyeMaskSampler;
uniform vec3 meanEyeColor;
uniform vec3 eyeColor;
)";

// Hue runs from 0 to 1 and starts at red: hsv2rgb of (0, 1, 1) gives (1, 0, 0). The tiny e keeps
// the divisions defined for greys and black.
constexpr const char* kHsvFunctions = R"(
vec3 hsv2rgb(vec3 c)
{
    vec4 K = vec4(1.0, 2.0 / 3.0, 1.0 / 3.0, 3.0);
    vec3 p = abs(fract(c.xxx + K.xyz) * 6.0 - K.www);
    return c.z * mix(K.xxx, clamp(p - K.xxx, 0.0, 1.0), c.y);
}

vec3 rgb2hsv(vec3 c)
{
    vec4 K = vec4(0.0, -1.0 / 3.0, 2.0 / 3.0, -1.0);
    vec4 p = mix(vec4(c.bg, K.wz), vec4(c.gb, K.xy), step(c.b, c.g));
    vec4 q = mix(vec4(p.xyw, c.r), vec4(c.r, p.yzx), step(p.x, c.r));
    float d = q.x - min(q.w, q.y);
    float e = 1.0e-10;
    return vec3(abs(q.z + (q.w - q.y) / (6.0 * d + e)), d / (q.x + e), q.x);
}
)";

constexpr const char* kRecolour = R"(    vec4 m = texture(eyeMaskSampler, v_UV);
    if (m[2] < 1.0 / 255.0) {
        FragColor = vec4(r.b, r.g, r.r, r.a);
        return;
    }
    float h = eyeColor[0] + (m[2] - meanEyeColor[2]) * 0.4 - (m[0] - meanEyeColor[0]);
    if (h < 0.0)
        h += 1.0;
    else if (h > 1.0)
        h -= 1.0;
    FragColor = vec4(hsv2rgb(vec3(h, m[1] * eyeColor[1], m[2] * eyeColor[2])), r.a);
)";

// Replaces the first occurrence only. A missing key is no error: the text comes back unchanged,
// and a misspelt placeholder shows up only when the GLSL is compiled.
std::string replaced(std::string text, const std::string& key, const std::string& value)
{
    const size_t at = text.find(key);
    return at == std::string::npos ? text : text.replace(at, key.size(), value);
}

// Expects bare LF input; text that already had CR LF would end up with two CRs a line.
std::string withCrLf(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The inverse is decodeShaderFromBase64, which callers apply before compiling.
std::string encoded(const std::string& source)
{
    std::istringstream in(source);
    std::ostringstream out;
    base64::encoder().encode(in, out);
    return out.str();
}

std::string modelVertex(const std::string& declarations, const std::string& deform, const std::string& clip,
                        const std::string& world)
{
    // The key includes the line break, so an empty value removes the whole line instead of leaving
    // a blank one.
    std::string text = replaced(kModelVertex, "%DECLARATIONS%\n", declarations);
    text = replaced(text, "%DEFORM%\n", deform);
    text = replaced(text, "%CLIP%", clip);
    // Line ends are converted last: the keys above end in a bare LF and would no longer match
    // after the conversion, and the inserted snippets need converting too.
    return withCrLf(replaced(text, "%WORLD%", world));
}

// Unlike modelVertex this leaves the line ends as LF.
std::string rampFragment(const std::string& declarations, const std::string& functions, const std::string& colour)
{
    std::string text = replaced(kRampBody, "%DECLARATIONS%\n", declarations);
    text = replaced(text, "%FUNCTIONS%", functions);
    return replaced(text, "%COLOUR%\n", colour);
}

} // namespace

// These strings are built during static initialisation. A global in another source file that calls
// one of the getters in its own initialiser may run earlier and find the string still empty.
std::string file_modelshader_vertex_glsl =
    encoded(modelVertex("", "", "modelViewProjectionMat * vec4(position, 1.0)", "modelMat * vec4(position, 1.0)"));
std::string file_animatedmodelshader_vertex_glsl =
    encoded(modelVertex(kBlendshapeDeclarations, kBlendshapeDeform, "modelViewProjectionMat * vec4(position, 1.0)",
                        "modelMat * vec4(position, 1.0)"));
// The order matters: blendshapes move the vertex in the rest pose, and the joints then carry the
// result along.
std::string file_skeletonmodelshader_vertex_glsl = encoded(
    modelVertex(std::string(kBlendshapeDeclarations) + kSkinDeclarations, std::string(kBlendshapeDeform) + kSkinMatrix,
                "modelViewProjectionMat * skin * vec4(position, 1.0)", "modelMat * skin * vec4(position, 1.0)"));
std::string file_modelshader_fragment_glsl = encoded(withCrLf(kModelFragment));
std::string file_backgroundshader_vertex_glsl = encoded(kBackgroundVertex);
std::string file_backgroundshader_fragment_glsl = encoded(kBackgroundFragment);
// The outline program names its switch isAnimated, so the shared snippets are renamed before they
// go into the template.
std::string file_outlinemodelshader_vertex_glsl = encoded(replaced(
    replaced(kOutlineVertex, "%DECLARATIONS%\n", replaced(kBlendshapeDeclarations, "applyBlendshapes", "isAnimated")),
    "%DEFORM%\n", replaced(kBlendshapeDeform, "applyBlendshapes", "isAnimated")));
std::string file_outlinemodelshader_fragment_glsl = encoded(kOutlineFragment);
std::string file_rampmodelshader_fragment_glsl =
    encoded(rampFragment("", "", "    FragColor = vec4(r.b, r.g, r.r, r.a);\n"));
std::string file_rampandrecoloringmodelshader_fragment_glsl =
    encoded(rampFragment(kRecolourDeclarations, kHsvFunctions, kRecolour));

// Each getter returns a copy, so a caller can change its text without affecting later calls.
std::string get_file_animatedmodelshader_vertex_glsl()
{
    return file_animatedmodelshader_vertex_glsl;
}
std::string get_file_backgroundshader_fragment_glsl()
{
    return file_backgroundshader_fragment_glsl;
}
std::string get_file_backgroundshader_vertex_glsl()
{
    return file_backgroundshader_vertex_glsl;
}
std::string get_file_modelshader_fragment_glsl()
{
    return file_modelshader_fragment_glsl;
}
std::string get_file_modelshader_vertex_glsl()
{
    return file_modelshader_vertex_glsl;
}
std::string get_file_outlinemodelshader_fragment_glsl()
{
    return file_outlinemodelshader_fragment_glsl;
}
std::string get_file_outlinemodelshader_vertex_glsl()
{
    return file_outlinemodelshader_vertex_glsl;
}
std::string get_file_rampandrecoloringmodelshader_fragment_glsl()
{
    return file_rampandrecoloringmodelshader_fragment_glsl;
}
std::string get_file_rampmodelshader_fragment_glsl()
{
    return file_rampmodelshader_fragment_glsl;
}
std::string get_file_skeletonmodelshader_vertex_glsl()
{
    return file_skeletonmodelshader_vertex_glsl;
}

} // namespace vendrill
