#pragma once

// A neutral mouth makes the best avatar: a linear classifier on the landmark positions decides whether the face in
// the crop smiles, and the smile-removal network then repaints the face.

#include "engine/NetFile.h"

#include <opencv2/core.hpp>

namespace vendrill {

class CachedResources;

/// True when the classifier value on the 68 landmarks (N x 1 CV_32FC2, pixels of the 512 x 512 smile frame) is above
/// the threshold; NaN is no smile.
bool checkSmileByLandmarks(const cv::Mat& landmarks, float threshold);

/// The 2 x 3 similarity from crop pixels into the 512 x 512 smile frame (the head layout enlarged 1.8 times about the
/// centre and moved 110 pixels down).
cv::Mat smileFrameTransform(cv::InputArray landmarks);

/// Per-pixel weights of the 512 x 512 frame: 1 on the outer nine rings, falling to 0.001 from the sixteenth inwards.
cv::Mat smileBlendingWeights();

/// Whether the face of the crop (its 68 landmarks in crop pixels) smiles enough to be repainted.
bool cropFaceSmiles(cv::InputArray landmarks);

/// Repaints the face crop (CV_8UC3; landmarks in its pixels) with a loaded smile-removal network, which it keeps.
void repaintSmile(cv::Mat& image, cv::InputArray landmarks, const fvec<net_layer>& network);

/// Paints over the teeth that still show between the lips of the face crop (CV_8UC3; 68 landmarks in its pixels):
/// inside the lips' outline, pixels much lighter and greyer than the lips, and a pixel around them, are filled in
/// from the lips around them. The avatar's own mouth opens below them, and teeth painted on its lips would show as
/// a second row. Returns how many pixels it painted over.
int removeTeethBetweenLips(cv::Mat& image, cv::InputArray landmarks);

/// Removes a smile from the face crop (CV_8UC3; landmarks in its pixels) with the cache's smile-removal network,
/// which it releases after its one run. False, touching nothing, when the face does not smile.
bool imageSmileRemove(cv::Mat& image, cv::InputArray landmarks, CachedResources& cache);

} // namespace vendrill
