#pragma once

// The head's colours all round. The head network paints the part of the head that faces the camera from the photo
// and every other cell from places of the photo around the face: the temples, the crown and the chin. Those places
// hold whatever stood there in the photo (a cap, a glasses arm, the wall behind the head, the crop's grey border
// where the photo cuts the head off), and each hidden column repeats its own, in streaks. Here the cells the photo
// shows well keep their colours, as far as those are the person's skin or hair; every other cell is solved as a
// smooth membrane from them that fades into the skin colour, or into the hair colour above the hairline, so that no
// edge shows where the photo's face ends.

#include "head_pipeline/NeckSkin.h"

#include <opencv2/core.hpp>

namespace vendrill {

/// The person's colours, (blue, green, red, 0). A hair colour with a negative component means no hair was found.
struct HeadColourReferences {
    cv::Scalar skin = cv::Scalar::all(-1);
    cv::Scalar hair = cv::Scalar::all(-1);
    /// How much each cell of the grid is grown hair volume, 0 to 1 (CV_32FC1 of the grid's size); empty for none.
    /// Those cells are the hair's, wherever they lie: they fade into the hair colour and keep only colours near it.
    cv::Mat hairVolume;
    bool hasHair() const { return hair[0] >= 0 && hair[1] >= 0 && hair[2] >= 0; }
};

/// CIE 1976 colour difference of two 8-bit (blue, green, red) colours in CIELAB (D65).
double colourDifference(const cv::Scalar& a, const cv::Scalar& b);

/// How much each cell of the head grid (`geometryMap`: theta, height growing downwards, radius; CV_32FC3) faces the
/// camera, which looks along +z at the face: the cosine of the angle between its outward normal and the view, 0
/// where it turns away.
cv::Mat cellFacing(const cv::Mat& geometryMap);

/// How far the photo's colour of each cell is kept, CV_32FC1 on the grid, 0 to 0.999: 0.999 inside the face (the
/// eyes, nose, mouth and cheeks, whatever their colours), elsewhere as much as the cell faces the camera, and only
/// where its colour `gridImage` (CV_8UC3, whole blocks of texels a cell) lies near the skin or the hair colour. The
/// neck below the chin keeps nothing: a photo shows little of it. `face` holds the nose tip's and the chin's heights
/// (`frontProfileHeights`); without them nothing tells the face from the rest, which is refused.
cv::Mat keptColourWeights(const cv::Mat& geometryMap, const cv::Mat& gridImage, const HeadColourReferences& colours,
                          const FaceHeights& face);

/// The colours the head fades into where the photo shows nothing: the skin, and the hair above a hairline that runs
/// from the top of the forehead over the ears to the nape and on the hair's volume. CV_8UC3 of the grid's size.
cv::Mat fadeColours(const cv::Mat& geometryMap, const HeadColourReferences& colours, const FaceHeights& face);

/// Takes a light from one side out of the face in `gridImage` (CV_8UC3, whole blocks of texels a cell): the face's
/// skin is compared, brightness against brightness over a few centimetres, with the mirrored place across the face's
/// middle, and each half moves by half the difference, every colour by the same factor, so that the detail and the
/// hue stay. Asymmetric marks smaller than that are kept as they are; a cap or a fringe is no skin and is not measured.
void evenFaceHalves(cv::Mat& gridImage, const cv::Mat& geometryMap, const HeadColourReferences& colours,
                    const FaceHeights& face);

/// How much of each cell keeps the photo's own tone and shading, CV_32FC1 on the grid, 1 to 0: 1 where the cell
/// faces the camera and on the face's features, falling smoothly to 0 where the photo sees the head ever more
/// obliquely. `face` holds the nose tip's and the chin's heights; without them it is refused.
cv::Mat faceBorderShare(const cv::Mat& geometryMap, const FaceHeights& face);

/// Keeps the colours of `gridImage` (CV_8UC3, the head network's colour map) by `keptColourWeights` and solves the
/// rest round the head, across the back's seam. Towards the sides (`faceBorderShare`) the kept colours' tone and
/// shading give way to the fill's as it runs on from the face's middle, and only their fine detail stays. The face's
/// halves are evened first (`evenFaceHalves`).
void evenHeadColours(cv::Mat& gridImage, const cv::Mat& geometryMap, const HeadColourReferences& colours,
                     const FaceHeights& face);

} // namespace vendrill
