#pragma once

#include <opencv2/core/types.hpp>

#include <istream>
#include <string>

/// Sizes and top smoothing of the cylindrical head model: the head network predicts a grid of 256 columns wrapped
/// around a vertical axis.
struct CylinderPipelineParameters {
    int topSmoothingRows = 5;         ///< top rows of the grid (256 vertices each) smoothed, with the top centre
    int topSmoothingIterations = 300; ///< Laplacian iterations over those vertices
    cv::Size roiSize{512, 512};       ///< the aligned face image given to the head network
    cv::Size textureSize{512, 512};   ///< the face part of the texture; its width over the grid's gives the UV scale
    cv::Size gridSize{256, 256};      ///< the head network's grid; only the width is read
};

/// How an eye texture is drawn before it is recoloured. Colours are (blue, green, red, 0); a colour with a NaN
/// channel counts as unmeasured and moves nothing.
struct RecoloringEyesParameters {
    RecoloringEyesParameters() = default;
    /// Defaults for an empty path; a file that cannot be opened logs an error and gives the defaults too.
    explicit RecoloringEyesParameters(const std::string& path);
    explicit RecoloringEyesParameters(std::istream& stream);

    /// Defaults, then the members of the JSON object in the stream (none for a null stream). A document that does
    /// not parse keeps the defaults, with two error lines. Throws for a colour or centre array of the wrong length
    /// or with an element that is no number; a null element makes that colour unmeasured.
    void init(std::istream* stream);

    bool addGlare = false;
    bool addEyelidShadow = false;
    bool ignoreBlackPixels = true; ///< pixels that are exactly black are not shifted
    cv::Scalar scleraDefaultColor{194, 194, 194, 0};
    cv::Scalar irisDefaultColor{40, 40, 40, 0};
    cv::Point2f eyeCenter{255, 256}; ///< column and row in the 512 x 512 texture
    float irisMinRadius = 100;       ///< pixels; the iris shift applies fully up to here
    float irisMaxRadius = 107;       ///< the sclera shift applies fully from here, blending linearly between
    float pupilMaxColorValue = 50;   ///< colour length from which a pixel takes the full shift
};
