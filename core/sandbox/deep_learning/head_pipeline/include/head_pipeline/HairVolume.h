#pragma once

// The hair's volume. The head network and the shape fit give the skull, with the hair painted on it: from the side a
// person with a head of hair came out a smooth egg. Here the scalp grows out to the outline of the head and its hair
// that the photo shows, and as deep behind it.
//
// The photo shows the outline from the front. Rays fan out in the image from the head's centre over the crown down to
// the ears, and run level out to both sides below it; along each, the hair reaches so far beyond the skull's outline.
// That is the hair's thickness at the outline; it carries round the back (the two sides meeting behind the head), and
// fades towards the camera, where the photo shows the hair's front but not its depth. Each cell moves outwards, away
// from the centre above it and level below it, by its thickness. Where the top of the hair lies lower than the skull's
// crown, the crown comes down to it, a little. The face keeps its cells: what the photo shows of the
// face is the skin, never hair volume. The grid's lowest rows keep theirs too, so that its bottom stays level for the
// cut below the neck.
//
// Frame: the head grid's (metres; y grows downwards, the face looks towards -z, +x is the person's left).

#include <opencv2/core.hpp>

#include <vector>

namespace vendrill {

/// Where a grid point lies in the images the hair is read from: pixel = projection x point + offset, an affine
/// camera (the photo's scaled orthographic camera followed by the crop of the hair's mask).
struct HairVolumeView {
    cv::Matx23f projection = cv::Matx23f::zeros();
    cv::Point2f offset;
    /// The camera's viewing direction in the grid frame, a unit vector: away from the camera, into the head.
    cv::Vec3f view{0, 0, 1};

    cv::Point2f project(const cv::Point3f& p) const;
};

struct HairVolumeSettings {
    int gridColumns = 256;
    /// Height of the head's centre on the grid's axis: the rays above it fan out from it, below it they run level.
    float centreHeight = 0;
    /// No hair stands further off the skull than this (metres): a mask that runs on into another person's hair or
    /// the background stops here.
    float maximumThickness = 0.08f;
    /// Where the photo shows the top of the hair below the skull's crown, the crown comes down to it, by at most this
    /// much (metres): the mean head's crown stands higher than many people's.
    float maximumShrink = 0.015f;
    /// Up to `eyesReach` above the centre's height (the eyes' and the brows') and everywhere below it, the hair stands
    /// off the skull all round by at most `besideEyes`; `eyesRamp` higher up by as much as it asks for (metres). By
    /// default nothing is held: long hair grows beside the face and behind the neck as the photo shows it.
    float besideEyes = 0.08f, eyesReach = 0.05f, eyesRamp = 0.04f;
    /// Gaps in the hair's mask up to this many pixels do not end it: a strand's shadow, a mask's ragged edge.
    float gapPixels = 3;
    /// The hair's thickness fades from the outline towards the camera: a cell whose direction from the centre faces
    /// the camera by this much (the cosine) or more keeps its place.
    float frontReach = 0.55f;
    /// The growth fades out between these rows, so that the grid's bottom stays level.
    int firstFadeRow = 160, lastFadeRow = 195;
    /// Rounds of measuring the grown outline against the photo's and mending the thickness.
    int rounds = 2;
};

struct HairVolume {
    /// The grown grid, row-major as given.
    std::vector<cv::Point3f> grid;
    /// How far each cell moved (metres).
    std::vector<float> thickness;
    /// How much each cell is grown hair, 0 to 1.
    std::vector<float> hair;
};

/// Grows the skull `grid` (row-major, `settings.gridColumns` a row, the first row the crown) to the head seen in
/// `head` (CV_8UC1: 255 where the photo shows hair, another value above 0 where it shows the rest of the head).
/// `face` (CV_8UC1, the same size) is non-zero over the face, whose cells stay where they are. Without hair beyond the
/// skull nothing grows; where the hair's top lies below the skull's crown, the crown comes down to it. Throws
/// std::invalid_argument for a grid that is not whole rows, images of other types or sizes, or a view that sees
/// nothing.
HairVolume growHairVolume(const std::vector<cv::Point3f>& grid, const HairVolumeView& view, const cv::Mat& head,
                          const cv::Mat& face, const HairVolumeSettings& settings = {});

/// Where the grid's outline from the front covers an image of `size`: CV_8UC1, 255 inside. The first row is closed
/// by the cap over the crown.
cv::Mat gridSilhouette(const std::vector<cv::Point3f>& grid, int columns, const HairVolumeView& view, cv::Size size);

} // namespace vendrill
