// Renders random faces of the animated-face model and reads them back as the pipeline reads a photo, for fitting the
// geometry network's last layers (tools/training/face_shape.py):
// make_face_shape_data BODY_PACKAGE FACE_MODELS FACE_RESOURCES OUTPUT_FOLDER COUNT SEED [THREADS]
//
// Each sample is a face of random coefficients (normal, of a standard deviation between 1 and 3 drawn for the face: a
// unit of the model is one standard deviation over the body's targets, most of which change only a small part of the
// face), most with an expression of the head's own 51 (smiles with and without teeth, an open jaw, squints, raised or
// lowered brows, blinks) that the coefficients must not take for the person's shape, rendered in its own pose, field
// of view, skin, hair, light and background at 960 x 960, the size the pipeline brings a photo to. The pipeline's own
// face stage (detector, landmarks, aligned 224 x 224 crop) and the open landmark model then give its 468 points.
// Samples whose face is not found are left out. Each sample draws from its own seed (SEED + i), so it does not depend
// on COUNT or on the threads.
//
// OUTPUT_FOLDER/model.bin: int32 V, int32 K, float32 V x 3 mean, float32 K x V x 3 components (the fit template's).
// OUTPUT_FOLDER/samples.bin: int32 N, int32 K, int32 P (1404), then per sample int32 index, float32 field of view
// (degrees), float32 yaw and pitch (degrees), K float32 coefficients, P float32 points.
// OUTPUT_FOLDER/sample_NNNNN.png: the first sixteen renderings and their crops, for a look.

#include "resources/AnimatedFace.h"
#include "resources/Expressions.h"
#include "resources/GraphModel.h"
#include "resources/OpenBody.h"

#include "core/Mesh.h"
#include "deformation_transfer/DeformationTransfer.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/Landmarks.h"
#include "mesh_utils/Rendering.h"
#include "resource_system/InstalledResources.h"
#include "utils/PinholeCamera.h"
#include "utils/PoseRT.h"
#include "utils/conversions.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string>

namespace {

using namespace vendrill::resources;

constexpr int photoSide = 960;
constexpr int cropSide = 224;
constexpr int components = 40;
constexpr int pointValues = 468 * 3;
// Each face's coefficients spread between these standard deviations: from near the mean face to caricatures.
constexpr float leastSpread = 1.f, mostSpread = 3.f;

struct Sample {
    bool found = false;
    float fov = 0, yaw = 0, pitch = 0;
    std::vector<float> coefficients, points;
};

/// A uniform draw from 0 to 1.
float unit(std::mt19937& rng)
{
    return std::uniform_real_distribution<float>(0.f, 1.f)(rng);
}

/// A uniform draw from a to b.
float between(std::mt19937& rng, float a, float b)
{
    return a + (b - a) * unit(rng);
}

cv::Vec3f mix(const cv::Vec3f& a, const cv::Vec3f& b, float t)
{
    return a + t * (b - a);
}

const std::array<cv::Vec3f, 8> skinTones{cv::Vec3f(196, 214, 242), cv::Vec3f(170, 196, 234), cv::Vec3f(140, 172, 222),
                                         cv::Vec3f(118, 156, 212), cv::Vec3f(96, 130, 190),  cv::Vec3f(72, 104, 160),
                                         cv::Vec3f(52, 76, 120),   cv::Vec3f(38, 52, 84)};
const std::array<cv::Vec3f, 6> hairTones{cv::Vec3f(14, 14, 18),  cv::Vec3f(24, 34, 52),   cv::Vec3f(40, 62, 96),
                                         cv::Vec3f(50, 80, 140), cv::Vec3f(90, 140, 196), cv::Vec3f(170, 172, 176)};

/// The expression units the renderings mix, looked up by name in the head's set.
struct ExpressionShapes {
    const ShapeSet* set = nullptr;

    const std::vector<cv::Point3f>& operator[](const char* name) const
    {
        for (size_t k = 0; k < set->names.size(); ++k)
            if (set->names[k] == name)
                return set->offsets[k];
        throw std::runtime_error(std::string("the head has no expression ") + name);
    }
};

/// A random expression of the kind portraits show: most often a smile, often with the lips parted over the teeth,
/// sometimes an open jaw, squinting or blinking eyes, raised or lowered brows; a fifth of the faces stay neutral.
std::vector<std::pair<const char*, float>> randomExpression(std::mt19937& rng)
{
    std::vector<std::pair<const char*, float>> weights;
    if (unit(rng) < 0.2f)
        return weights;
    const auto both = [&](const char* left, const char* right, float weight) {
        weights.emplace_back(left, weight * between(rng, 0.8f, 1.2f));
        weights.emplace_back(right, weight * between(rng, 0.8f, 1.2f));
    };
    if (unit(rng) < 0.75f) {
        const float smile = between(rng, 0.2f, 1.f);
        both("mouthSmileLeft", "mouthSmileRight", smile);
        both("cheekSquintLeft", "cheekSquintRight", smile * between(rng, 0.f, 0.8f));
        both("eyeSquintLeft", "eyeSquintRight", smile * between(rng, 0.f, 0.6f));
        if (unit(rng) < 0.6f) {
            both("mouthUpperUpLeft", "mouthUpperUpRight", between(rng, 0.1f, 0.8f));
            both("mouthLowerDownLeft", "mouthLowerDownRight", between(rng, 0.f, 0.8f));
        }
        if (unit(rng) < 0.3f)
            both("mouthDimpleLeft", "mouthDimpleRight", between(rng, 0.f, 0.6f));
    } else if (unit(rng) < 0.5f) {
        both("mouthPressLeft", "mouthPressRight", between(rng, 0.f, 0.5f));
    }
    if (unit(rng) < 0.35f)
        weights.emplace_back("jawOpen", between(rng, 0.f, 0.35f));
    if (unit(rng) < 0.25f)
        both("eyeBlinkLeft", "eyeBlinkRight", between(rng, 0.f, 0.5f));
    if (unit(rng) < 0.3f) {
        weights.emplace_back("browInnerUp", between(rng, 0.f, 0.7f));
        both("browOuterUpLeft", "browOuterUpRight", between(rng, 0.f, 0.6f));
    } else if (unit(rng) < 0.2f) {
        both("browDownLeft", "browDownRight", between(rng, 0.f, 0.5f));
    }
    return weights;
}

/// The full template moved with the fit template: fit vertices are its own, the rest follows smoothly, and each
/// eyeball moves with the lids around it.
std::vector<cv::Point3f> fullShape(const AnimatedFaceTemplate& face, const std::vector<cv::Point3f>& fit)
{
    std::vector<cv::Point3f> full = face.head.vertices;
    transferTransform(face.fitVertices, fit, full, face.head.faces, false, 0.001f, 0.001f, 0.000001f, 0.f, 0.f);
    for (size_t j = 0; j < fit.size(); ++j)
        full[face.fitToFull[j]] = fit[j];
    for (int eye = 0; eye < 2; ++eye) {
        const TemplatePart part = eye == 0 ? TemplatePart::leftEye : TemplatePart::rightEye;
        const cv::Point3f centre = face.head.eyeCentres[size_t(eye)];
        cv::Point3f shift(0, 0, 0);
        int count = 0;
        for (size_t j = 0; j < fit.size(); ++j)
            if (cv::norm(face.fitVertices[j] - centre) < 0.02) {
                shift += fit[j] - face.fitVertices[j];
                ++count;
            }
        if (count > 0)
            shift *= 1.f / static_cast<float>(count);
        for (size_t v = 0; v < full.size(); ++v)
            if (face.head.parts[v] == part)
                full[v] = face.head.vertices[v] + shift;
    }
    return full;
}

/// Where the camera stands: the face's turn and the field of view, drawn, and the camera and pose that render it.
struct PhotoView {
    float fov, yaw, pitch; ///< degrees
    cv::Matx33d rotation;  ///< the body's frame into the camera's
    PinholeCamera camera;
    PoseRT pose;
};

PhotoView randomView(std::mt19937& rng)
{
    const float deg = static_cast<float>(CV_PI / 180.0);
    const float yaw = between(rng, -25.f, 25.f);
    const float pitch = between(rng, -15.f, 15.f);
    const float roll = between(rng, -10.f, 10.f);
    const float fov = between(rng, 25.f, 75.f);
    const double a = yaw * deg, b = pitch * deg, c = roll * deg;
    const cv::Matx33d aboutY(std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a));
    const cv::Matx33d aboutX(1, 0, 0, 0, std::cos(b), -std::sin(b), 0, std::sin(b), std::cos(b));
    const cv::Matx33d aboutZ(std::cos(c), -std::sin(c), 0, std::sin(c), std::cos(c), 0, 0, 0, 1);
    // The body's frame has +y up and the face towards +z; the camera's has +y down and looks along +z.
    const cv::Matx33d flip(1, 0, 0, 0, -1, 0, 0, 0, -1);
    const cv::Matx33d rotation = aboutZ * aboutX * aboutY * flip;
    const double focal = fov2focal(fov, photoSide);
    const double faceWidth = between(rng, 260.f, 520.f);
    const double distance = focal * 0.15 / faceWidth;
    const cv::Vec3d shift(between(rng, -0.15f, 0.15f) * distance * photoSide / focal,
                          between(rng, -0.1f, 0.15f) * distance * photoSide / focal, distance);
    cv::Mat intrinsics =
        (cv::Mat_<double>(3, 3) << focal, 0, (photoSide - 1) * 0.5, 0, focal, (photoSide - 1) * 0.5, 0, 0, 1);
    return {fov,
            yaw,
            pitch,
            rotation,
            PinholeCamera(intrinsics, cv::Mat(), PoseRT(), cv::Size(photoSide, photoSide)),
            PoseRT{cv::Mat(rotation), cv::Mat(shift)}};
}

/// The colours of one face, and where on the template's neutral face its lips, brows and hair lie.
struct FaceLooks {
    cv::Vec3f skin, hair, lip, brow, cloth;
    float eyesY, hairline, hairBack, hairSides, browWidth, chinY; ///< metres, in the body's frame
    bool hasHair;
    std::vector<cv::Point2f> lips; ///< the outer lip line, seen from the front
    float frontZ;                  ///< lips and brows lie in front of this depth
};

FaceLooks randomLooks(const std::vector<cv::Point3f>& marks, std::mt19937& rng)
{
    const float tone = unit(rng) * (skinTones.size() - 1);
    const int toneIndex = std::min(static_cast<int>(tone), static_cast<int>(skinTones.size()) - 2);
    cv::Vec3f skin = mix(skinTones[size_t(toneIndex)], skinTones[size_t(toneIndex) + 1], tone - toneIndex);
    skin = cv::Vec3f(skin[0] * between(rng, 0.9f, 1.1f), skin[1] * between(rng, 0.93f, 1.07f),
                     skin[2] * between(rng, 0.95f, 1.05f));
    const cv::Vec3f hair = hairTones[rng() % hairTones.size()] * between(rng, 0.8f, 1.2f);
    const cv::Vec3f lip = mix(skin, cv::Vec3f(between(rng, 70, 110), between(rng, 60, 100), between(rng, 150, 200)),
                              between(rng, 0.2f, 0.5f));
    const cv::Vec3f brow = mix(skin, hair, between(rng, 0.5f, 0.95f));
    const cv::Vec3f cloth(between(rng, 10, 240), between(rng, 10, 240), between(rng, 10, 240));
    const float eyesY = 0.5f * (marks[36].y + marks[45].y);
    const float hairline = eyesY + between(rng, 0.045f, 0.085f);
    const float hairBack = between(rng, -0.02f, 0.1f), hairSides = between(rng, 0.06f, 0.08f);
    const bool hasHair = unit(rng) < 0.85f;
    const float browWidth = between(rng, 0.003f, 0.007f);
    std::vector<cv::Point2f> lips;
    for (int k = 48; k < 60; ++k)
        lips.emplace_back(marks[size_t(k)].x, marks[size_t(k)].y);
    return {skin,     hair,      lip,       brow,       cloth,   eyesY,           hairline,
            hairBack, hairSides, browWidth, marks[8].y, hasHair, std::move(lips), marks[30].z - 0.06f};
}

/// Whether the point, seen from the front, lies within `width` of the landmark line from `from` to `to`.
bool nearPolyline(const std::vector<cv::Point3f>& marks, const cv::Point3f& p, int from, int to, float width)
{
    for (int k = from; k < to; ++k) {
        const cv::Point2f a2(marks[size_t(k)].x, marks[size_t(k)].y),
            b2(marks[size_t(k) + 1].x, marks[size_t(k) + 1].y);
        const cv::Point2f p2(p.x, p.y), d = b2 - a2;
        const float t = std::clamp((p2 - a2).dot(d) / std::max(d.dot(d), 1e-12f), 0.f, 1.f);
        if (cv::norm(p2 - (a2 + t * d)) < width)
            return true;
    }
    return false;
}

/// The colour of a skin face whose rest centre is `rest`: the template's one skin tone becomes the face's own, the
/// painted mouth keeps its colours, and lips, brows, hair and clothes go where the template's neutral face puts them.
cv::Vec3f skinColour(const FaceLooks& looks, const std::vector<cv::Point3f>& marks, const cv::Point3f& rest,
                     const cv::Vec3f& painted, const cv::Vec3f& templateSkin)
{
    cv::Vec3f colour = painted;
    if (cv::norm(colour - templateSkin) < 30)
        colour = looks.skin;
    if (rest.z > looks.frontZ && cv::pointPolygonTest(looks.lips, cv::Point2f(rest.x, rest.y), false) >= 0)
        colour = looks.lip;
    else if (rest.z > looks.frontZ &&
             (nearPolyline(marks, rest, 17, 21, looks.browWidth) || nearPolyline(marks, rest, 22, 26, looks.browWidth)))
        colour = looks.brow;
    else if (looks.hasHair && (rest.y > looks.hairline || (rest.z < 0.f && rest.y > looks.hairline - looks.hairBack) ||
                               (std::abs(rest.x) > looks.hairSides && rest.z < 0.03f && rest.y > looks.eyesY - 0.02f)))
        colour = looks.hair;
    else if (rest.y < looks.chinY - 0.07f)
        colour = looks.cloth;
    return colour;
}

/// A key and a fill light, as directions in the camera's frame towards the light, with their strengths.
struct Lights {
    cv::Vec3d key, fill;
    float ambient, strength, fillStrength;
};

Lights randomLights(std::mt19937& rng)
{
    const cv::Vec3d key =
        cv::normalize(cv::Vec3d(between(rng, -1, 1), between(rng, -1, 0.5f), -between(rng, 0.3f, 1.2f)));
    const cv::Vec3d fill =
        cv::normalize(cv::Vec3d(between(rng, -1, 1), between(rng, -0.5f, 0.5f), -between(rng, 0.2f, 1.f)));
    const float ambient = between(rng, 0.15f, 0.45f), strength = between(rng, 0.45f, 0.9f),
                fillStrength = between(rng, 0.f, 0.35f);
    return {key, fill, ambient, strength, fillStrength};
}

/// A vertical gradient with up to nine rectangles and discs on it, often blurred.
cv::Mat randomBackground(std::mt19937& rng)
{
    cv::Mat photo(photoSide, photoSide, CV_8UC3);
    const cv::Vec3f top(between(rng, 0, 255), between(rng, 0, 255), between(rng, 0, 255));
    const cv::Vec3f bottom(between(rng, 0, 255), between(rng, 0, 255), between(rng, 0, 255));
    for (int y = 0; y < photoSide; ++y) {
        const cv::Vec3f row = mix(top, bottom, static_cast<float>(y) / photoSide);
        photo.row(y).setTo(cv::Scalar(row[0], row[1], row[2]));
    }
    const int things = static_cast<int>(rng() % 10);
    for (int k = 0; k < things; ++k) {
        const cv::Scalar colour(between(rng, 0, 255), between(rng, 0, 255), between(rng, 0, 255));
        const cv::Point at(static_cast<int>(between(rng, 0, photoSide)), static_cast<int>(between(rng, 0, photoSide)));
        const int size = static_cast<int>(between(rng, 20, 300));
        if (rng() % 2)
            cv::rectangle(photo, cv::Rect(at, cv::Size(size, static_cast<int>(between(rng, 20, 400)))), colour, -1);
        else
            cv::circle(photo, at, size / 2, colour, -1, cv::LINE_AA);
    }
    if (things > 0 && unit(rng) < 0.7f)
        cv::GaussianBlur(photo, photo, cv::Size(), between(rng, 1.f, 8.f));
    return photo;
}

/// Per pixel of the rendering: the face's colour, its key and fill light (the facing of its triangle, unsmoothed) and
/// whether a triangle covers it.
struct Shading {
    cv::Mat albedo, light, covered;
};

Shading shadeFace(const AnimatedFaceTemplate& face, const cv::Mat& texture, const std::vector<cv::Point3f>& full,
                  const cv::Matx33d& rotation, const cv::Mat& faceIds, const cv::Mat& painted, const FaceLooks& looks,
                  const Lights& lights)
{
    Shading shading{cv::Mat(faceIds.size(), CV_32FC3, cv::Scalar::all(0)),
                    cv::Mat(faceIds.size(), CV_32FC2, cv::Scalar::all(0)),
                    cv::Mat(faceIds.size(), CV_32F, cv::Scalar(0))};
    const cv::Vec3f templateSkin = texture.at<cv::Vec3b>(texture.rows / 2, texture.cols / 4);
    for (int y = 0; y < faceIds.rows; ++y)
        for (int x = 0; x < faceIds.cols; ++x) {
            const int id = faceIds.at<int>(y, x);
            if (id < 0)
                continue;
            const std::vector<size_t>& corners = face.head.faces[size_t(id)];
            const cv::Point3f n0 = (full[corners[1]] - full[corners[0]]).cross(full[corners[2]] - full[corners[0]]);
            cv::Vec3d n = rotation * cv::normalize(cv::Vec3d(n0.x, n0.y, n0.z));
            if (n[2] > 0)
                n = -n;
            const cv::Point3f rest =
                (face.head.vertices[corners[0]] + face.head.vertices[corners[1]] + face.head.vertices[corners[2]]) *
                (1.f / 3.f);
            cv::Vec3f colour = painted.at<cv::Vec3b>(y, x);
            if (face.head.parts[corners[0]] == TemplatePart::skin)
                colour = skinColour(looks, face.head.landmarks, rest, colour, templateSkin);
            shading.albedo.at<cv::Vec3f>(y, x) = colour;
            shading.light.at<cv::Vec2f>(y, x) = cv::Vec2f(static_cast<float>(std::max(0.0, n.dot(lights.key))),
                                                          static_cast<float>(std::max(0.0, n.dot(lights.fill))));
            shading.covered.at<float>(y, x) = 1.f;
        }
    return shading;
}

/// Puts the lit face into the photo at `rect`, its light smoothed over a random width so that the triangles do not
/// show.
void lightFace(cv::Mat& photo, const Shading& shading, const cv::Rect& rect, const Lights& lights, std::mt19937& rng)
{
    const double smoothing = between(rng, 1.5f, 3.5f);
    cv::Mat weight, spread;
    cv::GaussianBlur(shading.covered, weight, cv::Size(), smoothing);
    cv::GaussianBlur(shading.light, spread, cv::Size(), smoothing);
    for (int y = 0; y < shading.covered.rows; ++y)
        for (int x = 0; x < shading.covered.cols; ++x) {
            if (!(shading.covered.at<float>(y, x) > 0))
                continue;
            const cv::Vec2f l = spread.at<cv::Vec2f>(y, x) * (1.f / std::max(weight.at<float>(y, x), 1e-3f));
            const cv::Vec3f lit = shading.albedo.at<cv::Vec3f>(y, x) *
                                  (lights.ambient + lights.strength * l[0] + lights.fillStrength * l[1]);
            photo.at<cv::Vec3b>(rect.y + y, rect.x + x) = cv::Vec3b(
                cv::saturate_cast<uchar>(lit[0]), cv::saturate_cast<uchar>(lit[1]), cv::saturate_cast<uchar>(lit[2]));
        }
}

/// What a camera adds: some blur, sensor noise and, for half the photos, JPEG compression.
cv::Mat withCameraFlaws(cv::Mat photo, std::mt19937& rng)
{
    const float blur = between(rng, 0.f, 1.5f);
    if (blur > 0.3f)
        cv::GaussianBlur(photo, photo, cv::Size(), blur);
    cv::Mat noise(photo.size(), CV_16SC3), noisy;
    cv::randn(noise, 0, between(rng, 0.f, 6.f));
    photo.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(photo, CV_8UC3);
    if (unit(rng) < 0.5f) {
        std::vector<uchar> bytes;
        cv::imencode(".jpg", photo, bytes, {cv::IMWRITE_JPEG_QUALITY, static_cast<int>(between(rng, 50, 95))});
        photo = cv::imdecode(bytes, cv::IMREAD_COLOR);
    }
    return photo;
}

/// A photo of the shape: the template's painted eyes, teeth and mouth, a skin of its own tone with lips, brows and
/// hair drawn from the template's face points, lit by a key and a fill light, on a busy background.
cv::Mat renderPhoto(const AnimatedFaceTemplate& face, const cv::Mat& texture, const std::vector<cv::Point3f>& full,
                    std::mt19937& rng, float& fov, float& yaw, float& pitch)
{
    const PhotoView view = randomView(rng);
    fov = view.fov;
    yaw = view.yaw;
    pitch = view.pitch;
    vendrill::Mesh mesh;
    mesh.vertices = full;
    mesh.faces = face.head.faces;
    mesh.parametrization.uvMapping = face.head.uvs;
    mesh.parametrization.texture = texture;
    cv::Rect rect(0, 0, photoSide, photoSide);
    cv::Mat faceIds, painted;
    renderMesh(mesh, view.camera, view.pose, rect, nullptr, &faceIds, nullptr, &painted);

    const FaceLooks looks = randomLooks(face.head.landmarks, rng);
    const Lights lights = randomLights(rng);
    cv::Mat photo = randomBackground(rng);
    const Shading shading = shadeFace(face, texture, full, view.rotation, faceIds, painted, looks, lights);
    if (!rect.empty())
        lightFace(photo, shading, rect, lights, rng);
    return withCameraFlaws(std::move(photo), rng);
}

/// The crop as the geometry network reads it, red, green and blue normalised (as the pipeline does).
cv::Mat networkInput(const cv::Mat& crop)
{
    cv::Mat input;
    crop.convertTo(input, CV_32FC3, 1.0 / 255);
    cv::Mat planes[3];
    cv::split(input, planes);
    const float means[3] = {0.406f, 0.456f, 0.485f}, deviations[3] = {0.225f, 0.224f, 0.229f};
    for (int k = 0; k < 3; ++k)
        planes[k] = (planes[k] - means[k]) / deviations[k];
    cv::Mat blob(std::vector<int>{1, 3, crop.rows, crop.cols}, CV_32F);
    for (int k = 0; k < 3; ++k)
        planes[2 - k].copyTo(cv::Mat(crop.rows, crop.cols, CV_32F, blob.ptr<float>(0, k)));
    return blob;
}

void putInt(std::ofstream& out, std::int32_t value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof value);
}

void putFloats(std::ofstream& out, const float* values, size_t count)
{
    out.write(reinterpret_cast<const char*>(values), static_cast<std::streamsize>(count * sizeof(float)));
}

void writeModel(const std::filesystem::path& folder, const FaceModel& model)
{
    std::ofstream out(folder / "model.bin", std::ios::binary);
    putInt(out, static_cast<std::int32_t>(model.mean.size()));
    putInt(out, components);
    putFloats(out, &model.mean[0].x, 3 * model.mean.size());
    for (const auto& component : model.components)
        putFloats(out, &component[0].x, 3 * component.size());
    if (!out)
        throw std::runtime_error("cannot write model.bin");
}

/// What every sample reads.
struct SampleInputs {
    const FaceModel& model;
    const AnimatedFaceTemplate& face;
    const cv::Mat& texture;
    const ExpressionShapes& expressions;
    const std::string& pointsLayer;
    const std::filesystem::path& folder;
    unsigned seed;
};

/// The face stage and the point network one thread reads its renderings with.
struct SampleReader {
    vendrill::FaceDetectorCNN& detector;
    vendrill::DANV2Inference& landmarkNetwork;
    vendrill::Net& network;
    const cv::Mat& canonic;
};

/// The whole head of the sample's random coefficients, with its random expression.
std::vector<cv::Point3f> randomFace(const SampleInputs& in, std::mt19937& rng, Sample& sample)
{
    std::normal_distribution<float> normal(0.f, std::uniform_real_distribution<float>(leastSpread, mostSpread)(rng));
    sample.coefficients.resize(components);
    std::vector<cv::Point3f> fit = in.model.mean;
    for (int k = 0; k < components; ++k) {
        sample.coefficients[size_t(k)] = normal(rng);
        for (size_t v = 0; v < fit.size(); ++v)
            fit[v] += sample.coefficients[size_t(k)] * in.model.components[size_t(k)][v];
    }
    std::vector<cv::Point3f> full = fullShape(in.face, fit);
    for (const auto& [name, weight] : randomExpression(rng)) {
        const std::vector<cv::Point3f>& offsets = in.expressions[name];
        for (size_t v = 0; v < full.size(); ++v)
            full[v] += weight * offsets[v];
    }
    return full;
}

/// A rendering with its crop at twice the size beside it.
void writeSheet(const std::filesystem::path& folder, int i, const cv::Mat& photo, const cv::Mat& crop)
{
    cv::Mat sheet(photoSide, photoSide + cropSide * 2, CV_8UC3, cv::Scalar::all(0));
    photo.copyTo(sheet(cv::Rect(0, 0, photoSide, photoSide)));
    cv::resize(crop, sheet(cv::Rect(photoSide, 0, cropSide * 2, cropSide * 2)), cv::Size(cropSide * 2, cropSide * 2));
    char name[32];
    std::snprintf(name, sizeof name, "sample_%05d.png", i);
    cv::imwrite((folder / name).string(), sheet);
}

/// Renders sample `i` from its own seed and reads its points back; a face the stage does not find stays unfound.
void makeSample(const SampleInputs& in, const SampleReader& reader, int i, Sample& sample)
{
    std::mt19937 rng(in.seed + static_cast<unsigned>(i));
    const std::vector<cv::Point3f> full = randomFace(in, rng, sample);
    const cv::Mat photo = renderPhoto(in.face, in.texture, full, rng, sample.fov, sample.yaw, sample.pitch);
    std::vector<cv::Point2f> landmarks;
    vendrill::rawImage2landmarksForAvatar(photo, reader.detector, reader.landmarkNetwork, landmarks, nullptr, nullptr,
                                          1.0f);
    if (landmarks.size() != 68)
        return;
    const cv::Mat crop =
        vendrill::image2roi(photo, landmarks, reader.canonic, nullptr, nullptr, nullptr, cv::Size(cropSide, cropSide));
    reader.network.setInput(networkInput(crop), "input_1");
    const cv::Mat points = reader.network.forward(in.pointsLayer).reshape(1, 1);
    if (points.total() != pointValues)
        throw std::runtime_error("the landmark model gave " + std::to_string(points.total()));
    sample.points.assign(points.ptr<float>(), points.ptr<float>() + pointValues);
    sample.found = true;
    if (i < 16)
        writeSheet(in.folder, i, photo, crop);
}

/// Writes the samples whose face was found and returns how many they are.
int writeSamples(const std::filesystem::path& folder, const std::vector<Sample>& samples)
{
    int found = 0;
    for (const Sample& sample : samples)
        found += sample.found ? 1 : 0;
    std::ofstream out(folder / "samples.bin", std::ios::binary);
    putInt(out, found);
    putInt(out, components);
    putInt(out, pointValues);
    for (size_t i = 0; i < samples.size(); ++i) {
        const Sample& sample = samples[i];
        if (!sample.found)
            continue;
        putInt(out, static_cast<std::int32_t>(i));
        const float pose[3] = {sample.fov, sample.yaw, sample.pitch};
        putFloats(out, pose, 3);
        putFloats(out, sample.coefficients.data(), components);
        putFloats(out, sample.points.data(), pointValues);
    }
    if (!out)
        throw std::runtime_error("cannot write samples.bin");
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 7 && argc != 8) {
        std::cerr << "Usage: make_face_shape_data BODY_PACKAGE FACE_MODELS FACE_RESOURCES OUTPUT_FOLDER COUNT SEED "
                     "[THREADS]\n";
        return 2;
    }
    try {
        const OpenBody body(argv[1]);
        const std::filesystem::path folder(argv[4]);
        const int count = std::stoi(argv[5]);
        const unsigned seed = static_cast<unsigned>(std::stoul(argv[6]));
        const int threads = argc == 8 ? std::stoi(argv[7]) : 4;
        if (count < 0 || threads < 1)
            throw std::invalid_argument("COUNT must not be negative and THREADS must be positive");
        std::filesystem::create_directories(folder);
        const auto served = vendrill::InstalledResources::enciphered(argv[3]);

        const AnimatedFaceTemplate face = buildAnimatedFaceTemplate(buildHeadTemplate(body));
        const AnimatedFaceImages images = paintAnimatedFaceImages(face, paintTemplateImages(buildHeadTemplate(body)));
        const FaceModel model = buildFaceModel(body, face, components);
        const MappedHead head{face.head.vertices, face.head.faces, face.head.bodyVertex};
        const ShapeSet mobileSet =
            gatherOntoHead(composeMobileShapes(loadExpressionBody(body)), head, findEyeballs(head));
        const ExpressionShapes expressions{&mobileSet};
        writeModel(folder, model);
        const vendrill::Net pointNetwork = buildGeometryNetwork(
            loadGraphModel(std::string(argv[2]) + "/facemesh.json"), cv::Mat::zeros(components, pointValues, CV_32F),
            cv::Mat::zeros(1, components, CV_32F), cv::Mat::zeros(1, pointValues, CV_32F), 0.f);
        const std::string networkBytes = pointNetwork.serialize(0);
        const std::string pointsLayer = geometryPointsLayer(pointNetwork);
        const SampleInputs inputs{model, face, images.texture, expressions, pointsLayer, folder, seed};

        std::vector<Sample> samples(static_cast<size_t>(count));
        std::atomic<int> done{0};
        std::mutex logMutex;
        cv::setNumThreads(threads);
        cv::parallel_for_(
            cv::Range(0, count),
            [&](const cv::Range& range) {
                vendrill::FaceDetectorCNN detector(true);
                vendrill::DANV2Inference landmarkNetwork(true);
                vendrill::Net network;
                if (!network.read(networkBytes.data(), networkBytes.size()))
                    throw std::runtime_error("cannot read the point network back");
                const cv::Mat canonic = vendrill::getCanonicLandmarks_face(cv::Size(cropSide, cropSide));
                const SampleReader reader{detector, landmarkNetwork, network, canonic};
                for (int i = range.start; i < range.end; ++i) {
                    makeSample(inputs, reader, i, samples[size_t(i)]);
                    const int finished = ++done;
                    if (finished % 500 == 0) {
                        const std::lock_guard<std::mutex> lock(logMutex);
                        std::cerr << finished << " of " << count << '\n';
                    }
                }
            },
            threads);

        const int found = writeSamples(folder, samples);
        std::cerr << found << " of " << count << " faces found\n";
        if (found < count / 2)
            throw std::runtime_error("the face stage found fewer than half of the faces");
    } catch (const std::exception& error) {
        std::cerr << "make_face_shape_data: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
