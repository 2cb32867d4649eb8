#pragma once

// The images that go with the head template's texture layout, all templateTextureSide square.

#include "resources/HeadTemplate.h"

#include <opencv2/core.hpp>

#include <string>

namespace vendrill::resources {

/// Values of the template mask: what the texture transfer does with each texel.
inline constexpr unsigned char maskInpaint = 0;
inline constexpr unsigned char maskKeep = 85;
inline constexpr unsigned char maskPhotoMainOnly = 170;
inline constexpr unsigned char maskPhoto = 255;

/// Texture areas that the pipeline overwrites after the transfer (hair, back and neck; the cap colour) and the
/// neighbourhood of the texel that every stray texture point is sent to: no chart may reach into them.
inline const cv::Rect reservedAreas[] = {{1024, 0, 624, 528}, {0, 0, 32, 32}, {0, 32, 48, 48}};
/// Texels of the template texture where charts may lie (255) in a layout: for the mobile template all but the
/// reserved areas; for the legacy template the parts of the merged texture that its repacking keeps.
cv::Mat chartArea(TemplateLayout layout);
/// How the body's charts are scaled in a layout.
double chartScale(TemplateLayout layout);

/// Inpainted texels are solved at full size, in time and memory that grow fast with their number.
inline constexpr int maximumInpaintedTexels = 120000;

/// The texel that every texture point outside the kept layout is sent to; it must show skin.
inline const cv::Point fallbackTexel{16, 48};

/// Material values of skin: not metallic, fairly rough.
inline const cv::Scalar skinMetallic = cv::Scalar::all(0);
inline const cv::Scalar skinRoughness = cv::Scalar::all(170);

struct TemplateImages {
    /// 8-bit BGR: skin tone where the photo's colours go, painted eyeballs, teeth, tongue and mouth.
    cv::Mat texture;
    /// 8-bit one channel: maskPhoto on the skin and lips, maskInpaint on narrow rims, maskKeep elsewhere.
    cv::Mat mask;
    /// 8-bit one channel: 255 on the irises, low values on the whites of the eyes, 0 elsewhere.
    cv::Mat eyesMask;
    /// 8-bit one channel: 255 on the teeth, for painting them a chosen colour.
    cv::Mat teethMask;
    /// 8-bit BGR ambient occlusion, multiplied into the texture: white leaves a texel as it is.
    cv::Mat ambientOcclusion;
    /// 8-bit BGR material maps of the template layout.
    cv::Mat metallic;
    cv::Mat roughness;
};

TemplateImages paintTemplateImages(const HeadTemplate& head);

/// Checks the images against the rules that the texture transfer and the repacking rely on; throws
/// std::runtime_error naming the first broken rule.
void checkTemplateImages(const HeadTemplate& head, const TemplateImages& images,
                         TemplateLayout layout = TemplateLayout::mobile);

} // namespace vendrill::resources

namespace vendrill::resources {

/// Resource folders of the head template and of the maps that every template shares.
inline constexpr const char* mobileTemplateFolder = "templates/base/mobile";
inline constexpr const char* legacyTemplateFolder = "templates/base/legacy";
inline constexpr const char* sharedTemplateFolder = "templates/shared";
/// Name of the template texture inside the template folder; the full template names it by its resource name.
inline constexpr const char* templateTextureFile = "template_texture.png";

/// Writes the template's meshes and images under `rootFolder` in the resource layout: the template folder's
/// meshes, texture, masks and material maps, and the shared material maps (twice as wide, as the merged texture).
void writeTemplateFiles(const HeadTemplate& head, const TemplateImages& images, const std::string& rootFolder);

/// Resource folder of the figure subtype, which stamps a logo on its figure's back.
inline constexpr const char* figureTemplateFolder = "templates/pemrick/tressil";

/// The figure's logo: the product's name in dark letters on a transparent ground, 8-bit BGRA, 512 x 128.
cv::Mat figureLogo();

/// Writes the figure subtype's logo.
void writeFigureFiles(const std::string& rootFolder);

/// Writes the legacy template's folder: the same meshes in the legacy layout with its texture, masks and maps.
void writeLegacyTemplateFiles(const HeadTemplate& legacy, const TemplateImages& images, const std::string& rootFolder);

} // namespace vendrill::resources
