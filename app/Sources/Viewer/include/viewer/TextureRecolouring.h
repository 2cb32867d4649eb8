#pragma once

// Rewrites an avatar's texture to customise it: the iris and sclera, the eyelashes and the lips change inside a
// rectangle of the texture, and the average colour of a picture region is measured. Pictures are 8-bit files with
// three (B, G, R) or four (B, G, R, A) channels; masks and templates have the texture's size. A rectangle is in
// texture pixels (x = column, y = row, from the top left) and only its part inside the pictures is touched.

#include "viewer/AvatarRenderer.h"

#include <optional>
#include <string>

namespace plumora {

/// A colour with red, green, blue (and alpha) between 0 and 1.
struct RGBColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

struct AverageColor {
    RGBColor color;
    bool withAlpha = false; ///< The measured picture has four channels.
};

class Common {
public:
    /// The mean colour of the picture (cut to the frame when its width is positive), weighted by the mask's first
    /// byte where its alpha is not 0; four-channel pixels count only from alpha 226. Each component is at least 0.15,
    /// alpha 0.
    static AverageColor computeAverageColor(const std::string& textureURL, const std::optional<std::string>& maskURL,
                                            const Rect& maskFrame);
    /// Redraws the iris from the template shifted towards the colour, and blends the sclera colour in where the
    /// template is partly transparent. Nothing is written when a picture cannot be read.
    static void generateRecoloredEyeTexture(const std::string& textureURL, const std::string& maskURL,
                                            const std::string& outputURL, const RGBColor& color,
                                            const RGBColor& scleraColor, const AverageColor& averageColor,
                                            const Rect& maskFrame);
    /// Clears the frame of a four-channel texture to transparent black; a three-channel one is copied unchanged.
    static void generateRecoloredEyelashesTexture(const std::string& textureURL, const std::string& outputURL,
                                                  const Rect& maskFrame);
    /// Moves the lips by the difference of the two colours, in proportion to the one-channel mask.
    static void generateRecoloredLipsTexture(const std::string& textureURL, const std::string& maskURL,
                                             const std::string& outputURL, const RGBColor& color,
                                             const RGBColor& predictedColor, const Rect& maskFrame);
};

} // namespace plumora
