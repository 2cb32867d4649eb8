#pragma once

// The face detector and the landmark networks, rebuilt from the open face models with adapters at both ends that
// meet the contracts of our face analysis.

#include "resources/GraphModel.h"

#include <string>
#include <vector>

namespace vendrill::resources {

/// Side of the landmark networks' square input, in pixels.
inline constexpr int landmarkResolution = 192;

/// Input "data": 1 x 3 x 300 x 300, blue, green, red less (104, 177, 123). Output "detection_out": 1 x 1 x N x 7
/// rows (image, class, confidence, left, top, right, bottom), corners relative to the image.
Net buildFaceDetector(const GraphModel& detector);

/// What a landmark stage reads. Its output is 136 offsets (x, y per point) from its mean shape, in input pixels.
enum class LandmarkInput {
    /// "Image": 1 x 3 x side x side in the crop's blue, green, red order, scaled to [-1, 1]; with a second name also
    /// "HeatMap", which the mesh model has no use for.
    colour,
    /// "Placeholder": 1 x 1 x side x side grey, scaled to [-1, 1].
    grey,
    /// "Placeholder": 1 x 2 x side x side, the grey crop and a heat map, which the mesh model has no use for.
    greyAndHeatMap,
};

Net buildLandmarkStage(const GraphModel& mesh, const cv::Mat& meanShape, const std::vector<std::string>& inputNames,
                       LandmarkInput form, int side);

/// 68 x 2 points of a face as the mesh model expects it in an input square of `side` pixels.
cv::Mat landmarkMeanShape(int side);

/// Side of the first-generation landmark stages' input.
inline constexpr int firstGenerationResolution = 112;

/// Side of the attribute classifiers' square input.
inline constexpr int attributeResolution = 128;

/// Input "input_1": 1 x 3 x 128 x 128, red, green, blue in [-1, 1]. Output: two scores, ("child", "not_child"), the
/// model's probabilities of ages below and from 18.
Net buildAgeNetwork(const GraphModel& attributes);

/// Where the attribute model wants the 68 points in its crop: 68 x 2, in pixels of a 128 x 128 crop.
cv::Mat attributeTemplate();

// The open attribute model "gear" reads a 198 x 198 colour crop, red, green, blue in 0 to 1, and scores race in five
// classes (white, black, asian, indian, others), gender (male, female) and age in seven groups.

/// A square of a crop: its corner and side, in pixels.
struct CropWindow {
    int left, top, side;
};

/// The square of the race classifier's 256 x 256 head crop that the model reads: the face between the brows and the
/// chin.
CropWindow gearRaceWindow();

/// Input "input_1": 1 x 3 x 256 x 256, the head crop's red, green, blue in [-1, 1]. Output: three scores, the model's
/// probabilities of ("white", "black", "asian"); its classes "indian" and "others" have none of ours, and their
/// share goes to none.
Net buildGearRaceNetwork(const GraphModel& gear);

/// Input "input_1": 1 x 3 x 128 x 128, red, green, blue in [-1, 1], cropped by `gearGenderTemplate`. Output: the
/// model's probabilities of ("female", "male").
Net buildGearGenderNetwork(const GraphModel& gear);

/// Where the gender classifier wants the 68 points in its 128 x 128 crop: the square that the model reads best,
/// forehead to chin.
cv::Mat gearGenderTemplate();

/// The haircut classifier's classes, in the order of its scores.
const std::vector<std::string>& haircutClasses();

/// Writes the hair folders into `outputFolder`: the trained segmentation network and its crop's template, the head
/// crop at 256 x 256; and, unless `classificationNetwork` is empty, the haircut classifier with its haircut list.
/// Throws when a network does not have its topology's record count, input planes and outputs.
void makeHairResources(const std::string& segmentationNetwork, const std::string& classificationNetwork,
                       const std::string& outputFolder);

/// Writes the age, gender and race classifier folders into `outputFolder` (age from the models of `modelsFolder`,
/// gender and race from the open attribute model "gear"), and the hair folders when the trained segmentation network
/// (and the haircut classifier) is in the source tree.
void makeAttributeResources(const std::string& modelsFolder, const std::string& outputFolder);

/// Writes the face analysis folder of the resources: detector, both landmark stages with mean shapes and
/// configurations, and the first-generation landmark stages.
void makeFaceAnalysisResources(const std::string& modelsFolder, const std::string& outputFolder);

} // namespace vendrill::resources
