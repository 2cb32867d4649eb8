#include "resources/FaceNetworks.h"

#include "base/WholeFile.h"
#include "engine/NetFile.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/Landmarks.h"

#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

namespace vendrill::resources {
namespace {

constexpr int detectorModelInput = 256;
/// Blue, green and red means that the detector's callers subtract.
constexpr std::array<float, 3> detectorMeans{104.f, 177.f, 123.f};
/// The model's box is eyebrows to chin; the landmark networks want about this much more around it.
constexpr float detectorBoxScale = 1.4f;
constexpr int detectorCoarseGrid = 16, detectorCoarseAnchors = 2;
constexpr int detectorFineGrid = 8, detectorFineAnchors = 6;
constexpr int detectorValuesPerAnchor = 16;

/// Outer-eye distance and centre of the mean shape, relative to the landmark input's side: where the mesh model puts
/// the points of a face whose crop is about 1.7 times its detector box.
constexpr float meanShapeEyeDistance = 0.37f;
constexpr float meanShapeCentreX = 0.5f, meanShapeCentreY = 0.505f;

constexpr int attributeModelInput = 224;
/// Ages the model scores, one class per year from 0; below this a face counts as a child's.
constexpr int attributeAges = 100;
constexpr int adultAge = 18;
/// Jaw width relative to the crop side: the model sees about 1.3 times its detector's face box.
constexpr float attributeJawWidth = 0.75f;

constexpr int gearInput = 198;
constexpr int raceCrop = 256;
/// The model's squares, in distances from the eyes' middle to the mouth's, about the point halfway between them;
/// a negative drop moves the square up. The model answers differently for small changes of its square; these read
/// race and gender alike for a face and its mirror image on the portraits that we have.
constexpr float raceWindowSides = 2.2f, raceWindowDrop = 0.f;
constexpr float genderWindowSides = 3.f, genderWindowDrop = -0.4f;
constexpr int gearWhite = 0, gearBlack = 1, gearAsian = 2, gearRaces = 5;
constexpr int gearMale = 0, gearFemale = 1;

constexpr int meshPoints = faceMeshPoints;

cv::dnn::LayerParams withBlobs(std::vector<cv::Mat> blobs)
{
    cv::dnn::LayerParams params;
    params.blobs = std::move(blobs);
    return params;
}

/// Fully connected over the last axis of a (1, items, values) tensor.
int addPerItemLinear(Net& net, const std::string& name, const cv::Mat& weights, LayerPin input)
{
    cv::dnn::LayerParams params = withBlobs({weights, cv::Mat::zeros(1, weights.rows, CV_32F)});
    params.set("num_output", weights.rows);
    params.set("axis", 2);
    return net.addLayer(name, "InnerProduct", params, {input});
}

int addConcat(Net& net, const std::string& name, LayerPin a, LayerPin b)
{
    cv::dnn::LayerParams params;
    params.set("axis", 1);
    return net.addLayer(name, "Concat", params, {a, b});
}

int addFlatten(Net& net, const std::string& name, LayerPin input)
{
    cv::dnn::LayerParams params;
    const int shape[2] = {1, -1};
    params.set("dim", cv::dnn::DictValue::arrayInt(shape, 2));
    return net.addLayer(name, "Reshape", params, {input});
}

/// Anchor centres in the model's output order (rows, then columns, then anchors), as (x, y, x, y) point boxes,
/// followed by unit variances.
cv::Mat detectorPriors()
{
    std::vector<float> boxes;
    for (const auto& [grid, anchors] :
         {std::pair{detectorCoarseGrid, detectorCoarseAnchors}, std::pair{detectorFineGrid, detectorFineAnchors}})
        for (int y = 0; y < grid; ++y)
            for (int x = 0; x < grid; ++x)
                for (int a = 0; a < anchors; ++a) {
                    const float cx = (x + 0.5f) / grid, cy = (y + 0.5f) / grid;
                    boxes.insert(boxes.end(), {cx, cy, cx, cy});
                }
    const int count = static_cast<int>(boxes.size());
    cv::Mat priors(std::vector<int>{1, 2, count}, CV_32F);
    std::copy(boxes.begin(), boxes.end(), priors.ptr<float>());
    std::fill_n(priors.ptr<float>() + count, count, 1.f);
    return priors;
}

std::string meanShapeText(const cv::Mat& shape)
{
    std::ostringstream text;
    text.precision(9);
    for (int i = 0; i < shape.rows; ++i)
        text << shape.at<float>(i, 0) << ' ' << shape.at<float>(i, 1) << '\n';
    return std::move(text).str();
}

void writeNet(const Net& net, const std::string& path)
{
    if (!net.write(path.c_str(), 0))
        throw std::runtime_error("Cannot write " + path);
}

} // namespace

Net buildFaceDetector(const GraphModel& detector)
{
    Net net;
    net.setInputNames({"data"});
    const int resized = addSquareResize(net, detectorModelInput, {0, 0});

    // The model takes red, green, blue in [-1, 1].
    cv::Mat gains = cv::Mat::zeros(3, 3, CV_32F), offsets(1, 3, CV_32F);
    for (int c = 0; c < 3; ++c) {
        gains.at<float>(c, 2 - c) = 1.f / 127.5f;
        offsets.at<float>(c) = detectorMeans[2 - c] / 127.5f - 1.f;
    }
    const int normalised = addColourMap(net, "normalise", gains, offsets, {resized, 0});
    const auto tensors = addGraph(
        net, detector, GraphTensor{{normalised, 0}, {1, detectorModelInput, detectorModelInput, 3}, true}, "detector/");

    // Values of an anchor: centre offset and size in model pixels, then six key points.
    const int regressions = addConcat(net, "regressions", tensors.at("Identity_2").pin, tensors.at("Identity_3").pin);
    cv::Mat corners = cv::Mat::zeros(4, detectorValuesPerAnchor, CV_32F);
    const float pixel = 1.f / detectorModelInput, half = detectorBoxScale * 0.5f / detectorModelInput;
    for (int axis = 0; axis < 2; ++axis) {
        corners.at<float>(axis, axis) = pixel;
        corners.at<float>(axis, 2 + axis) = -half;
        corners.at<float>(2 + axis, axis) = pixel;
        corners.at<float>(2 + axis, 2 + axis) = half;
    }
    const int boxes = addPerItemLinear(net, "boxes", corners, {regressions, 0});
    const int locations = addFlatten(net, "locations", {boxes, 0});

    // Two classes, background and face, whose softmax is the model's logistic score.
    const int scores = addConcat(net, "scores", tensors.at("Identity").pin, tensors.at("Identity_1").pin);
    const int classes = addPerItemLinear(net, "classes", (cv::Mat_<float>(2, 1) << 0.f, 1.f), {scores, 0});
    cv::dnn::LayerParams softmax;
    softmax.set("axis", 2);
    const int probabilities = net.addLayer("probabilities", "Softmax", softmax, {{classes, 0}});
    const int confidences = addFlatten(net, "confidences", {probabilities, 0});

    const int priors = net.addLayer("priors", "Const", withBlobs({detectorPriors()}), {});
    cv::dnn::LayerParams output;
    output.set("num_classes", 2);
    output.set("share_location", true);
    output.set("background_label_id", 0);
    output.set("nms_threshold", 0.3f);
    output.set("top_k", 100);
    output.set("keep_top_k", 20);
    output.set("code_type", "CORNER");
    output.set("confidence_threshold", 0.2f);
    output.set("variance_encoded_in_target", false);
    net.addLayer("detection_out", "DetectionOutput", output, {{locations, 0}, {confidences, 0}, {priors, 0}});
    return net;
}

cv::Mat landmarkMeanShape(int side)
{
    const cv::Mat face = getCanonicLandmarks_face(cv::Size(256, 256));
    cv::Mat centre;
    cv::reduce(face, centre, 0, cv::REDUCE_AVG);
    const float eyes = static_cast<float>(cv::norm(face.row(36) - face.row(45)));
    const float scale = meanShapeEyeDistance * side / eyes;
    cv::Mat shape(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i) {
        shape.at<float>(i, 0) = (face.at<float>(i, 0) - centre.at<float>(0)) * scale + meanShapeCentreX * side;
        shape.at<float>(i, 1) = (face.at<float>(i, 1) - centre.at<float>(1)) * scale + meanShapeCentreY * side;
    }
    return shape;
}

Net buildLandmarkStage(const GraphModel& mesh, const cv::Mat& meanShape, const std::vector<std::string>& inputNames,
                       LandmarkInput form, int side)
{
    Net net;
    net.setInputNames(inputNames);
    // The model takes red, green, blue in [0, 1] at its own resolution.
    const int channels = form == LandmarkInput::colour ? 3 : form == LandmarkInput::grey ? 1 : 2;
    cv::Mat gains = cv::Mat::zeros(3, channels, CV_32F);
    for (int c = 0; c < 3; ++c)
        gains.at<float>(c, form == LandmarkInput::colour ? 2 - c : 0) = 0.5f;
    cv::dnn::LayerParams colour =
        withBlobs({gains.reshape(1, std::vector<int>{3, channels, 1, 1}), cv::Mat(1, 3, CV_32F, cv::Scalar(0.5f))});
    colour.set("kernel_size", 1);
    colour.set("num_output", 3);
    int normalised = net.addLayer("normalise", "Convolution", colour, {{0, 0}});
    if (side != landmarkResolution)
        normalised = addSquareResize(net, landmarkResolution, {normalised, 0});
    const auto tensors = addGraph(
        net, mesh, GraphTensor{{normalised, 0}, {1, landmarkResolution, landmarkResolution, 3}, true}, "mesh/");

    // Picks x and y of the 68 points from the mesh's (x, y, z) triples, in input pixels, less the mean shape.
    const float toInput = static_cast<float>(side) / landmarkResolution;
    cv::Mat pick = cv::Mat::zeros(136, meshPoints * 3, CV_32F);
    cv::Mat bias(1, 136, CV_32F);
    for (int i = 0; i < 68; ++i)
        for (int axis = 0; axis < 2; ++axis) {
            pick.at<float>(2 * i + axis, faceMeshPointOfLandmark[size_t(i)] * 3 + axis) = toInput;
            bias.at<float>(2 * i + axis) = -meanShape.at<float>(i, axis);
        }
    cv::dnn::LayerParams offsets = withBlobs({pick, bias});
    offsets.set("num_output", 136);
    net.addLayer("offsets", "InnerProduct", offsets, {tensors.at("Identity_2").pin});
    return net;
}

Net buildAgeNetwork(const GraphModel& attributes)
{
    Net net;
    net.setInputNames({"input_1"});
    const int resized = addSquareResize(net, attributeModelInput, {0, 0});
    // The model takes red, green, blue in 0 to 255.
    const int scaled = addColourMap(net, "scale", cv::Mat::eye(3, 3, CV_32F) * 127.5f,
                                    cv::Mat(1, 3, CV_32F, cv::Scalar(127.5f)), {resized, 0});
    const auto tensors = addGraph(
        net, attributes, GraphTensor{{scaled, 0}, {1, attributeModelInput, attributeModelInput, 3}, true}, "model/");
    // Sums of the age probabilities below and from adulthood.
    cv::Mat weights = cv::Mat::zeros(2, attributeAges, CV_32F);
    weights(cv::Rect(0, 0, adultAge, 1)).setTo(1.f);
    weights(cv::Rect(adultAge, 1, attributeAges - adultAge, 1)).setTo(1.f);
    cv::dnn::LayerParams scores = withBlobs({weights, cv::Mat::zeros(1, 2, CV_32F)});
    scores.set("num_output", 2);
    net.addLayer("scores", "InnerProduct", scores, {tensors.at("age_pred/Softmax").pin});
    return net;
}

cv::Mat attributeTemplate()
{
    const cv::Mat face = getCanonicLandmarks_face(cv::Size(256, 256));
    cv::Mat centre;
    cv::reduce(face, centre, 0, cv::REDUCE_AVG);
    double jawLeft, jawRight;
    cv::minMaxLoc(face(cv::Range(0, 17), cv::Range(0, 1)), &jawLeft, &jawRight);
    const float scale = static_cast<float>(attributeJawWidth * attributeResolution / (jawRight - jawLeft));
    cv::Mat shape(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i)
        for (int axis = 0; axis < 2; ++axis)
            shape.at<float>(i, axis) =
                (face.at<float>(i, axis) - centre.at<float>(axis)) * scale + 0.5f * attributeResolution;
    return shape;
}

namespace {

/// The mean of rows `first` to `last` of a 68 x 2 template.
cv::Point2f meanPoint(const cv::Mat& points, int first, int last)
{
    cv::Mat mean;
    cv::reduce(points.rowRange(first, last + 1), mean, 0, cv::REDUCE_AVG);
    return {mean.at<float>(0), mean.at<float>(1)};
}

/// The square of `sides` eye-to-mouth distances, centred halfway between the eyes' and the mouth's middles and moved
/// down by `drop` such distances: centre (x, y) and side.
cv::Vec3f faceSquare(const cv::Mat& points, float sides, float drop)
{
    const cv::Point2f eyes = 0.5f * (meanPoint(points, 36, 41) + meanPoint(points, 42, 47));
    const cv::Point2f mouth = meanPoint(points, 48, 67);
    const float distance = static_cast<float>(cv::norm(mouth - eyes));
    const cv::Point2f centre = 0.5f * (eyes + mouth) + cv::Point2f(0, drop * distance);
    return {centre.x, centre.y, sides * distance};
}

/// The model's graph behind a bilinear resize to its input and the map from [-1, 1] to [0, 1]; returns its tensors.
std::map<std::string, GraphTensor> addGear(Net& net, const GraphModel& gear, LayerPin input)
{
    const int resized = addSquareResize(net, gearInput, input);
    const int scaled = addColourMap(net, "scale", cv::Mat::eye(3, 3, CV_32F) * 0.5f,
                                    cv::Mat(1, 3, CV_32F, cv::Scalar(0.5f)), {resized, 0});
    return addGraph(net, gear, GraphTensor{{scaled, 0}, {1, gearInput, gearInput, 3}, true}, "gear/");
}

/// The scores layer: output j is the model's probability `classes[j]` of `source`, which has `count` of them.
void addPicked(Net& net, LayerPin source, int count, const std::vector<int>& classes)
{
    cv::Mat weights = cv::Mat::zeros(static_cast<int>(classes.size()), count, CV_32F);
    for (size_t j = 0; j < classes.size(); ++j)
        weights.at<float>(static_cast<int>(j), classes[j]) = 1.f;
    cv::dnn::LayerParams scores = withBlobs({weights, cv::Mat::zeros(1, static_cast<int>(classes.size()), CV_32F)});
    scores.set("num_output", static_cast<int>(classes.size()));
    net.addLayer("scores", "InnerProduct", scores, {source});
}

} // namespace

CropWindow gearRaceWindow()
{
    const cv::Vec3f square =
        faceSquare(getCanonicLandmarks_head(cv::Size(raceCrop, raceCrop)), raceWindowSides, raceWindowDrop);
    const int side = cvRound(square[2]);
    return {cvRound(square[0] - 0.5f * square[2]), cvRound(square[1] - 0.5f * square[2]), side};
}

Net buildGearRaceNetwork(const GraphModel& gear)
{
    Net net;
    net.setInputNames({"input_1"});
    const CropWindow window = gearRaceWindow();
    if (window.left < 0 || window.top < 0 || window.left + window.side > raceCrop ||
        window.top + window.side > raceCrop)
        throw std::runtime_error("The race window leaves the head crop");
    cv::dnn::LayerParams slice;
    const std::array<int, 4> begin{0, 0, window.top, window.left};
    const std::array<int, 4> end{1, 3, window.top + window.side, window.left + window.side};
    slice.set("begin", cv::dnn::DictValue::arrayInt(begin.data(), static_cast<int>(begin.size())));
    slice.set("end", cv::dnn::DictValue::arrayInt(end.data(), static_cast<int>(end.size())));
    const int face = net.addLayer("window", "Slice", slice, {{0, 0}});
    const auto tensors = addGear(net, gear, {face, 0});
    addPicked(net, tensors.at("Identity_2").pin, gearRaces, {gearWhite, gearBlack, gearAsian});
    return net;
}

Net buildGearGenderNetwork(const GraphModel& gear)
{
    Net net;
    net.setInputNames({"input_1"});
    const auto tensors = addGear(net, gear, {0, 0});
    addPicked(net, tensors.at("Identity_1").pin, 2, {gearFemale, gearMale});
    return net;
}

cv::Mat gearGenderTemplate()
{
    const cv::Mat head = getCanonicLandmarks_head(cv::Size(raceCrop, raceCrop));
    const cv::Vec3f square = faceSquare(head, genderWindowSides, genderWindowDrop);
    const float scale = attributeResolution / square[2];
    cv::Mat shape(68, 2, CV_32F);
    for (int i = 0; i < 68; ++i)
        for (int axis = 0; axis < 2; ++axis)
            shape.at<float>(i, axis) = (head.at<float>(i, axis) - square[axis]) * scale + 0.5f * attributeResolution;
    return shape;
}

const std::vector<std::string>& haircutClasses()
{
    // The classes in the order of the classifier's scores (tools/training/haircut.py): the animated-face pipeline's
    // haircuts, and a head without hair.
    static const std::vector<std::string> classes{"buzz", "short", "side_part", "quiff",
                                                  "long", "afro",  "ponytail",  "bald"};
    return classes;
}

namespace {

/// The records of a converted network file, refused unless there are `count` of them and the first reads `planes`
/// planes of the 256 x 256 crop with its one-pixel border.
fvec<net_layer> readHairNetwork(const std::string& path, std::size_t count, int planes)
{
    std::istringstream stream(readFile(path));
    fvec<net_layer> layers;
    read_net(stream, layers, nullptr, 1);
    if (layers.size != count || layers[0].in_c != planes || layers[0].in_w != 258 || layers[0].in_h != 258)
        throw std::runtime_error(path + " is not a hair network of " + std::to_string(count) + " records reading " +
                                 std::to_string(planes) + " planes of 258 x 258");
    return layers;
}

} // namespace

void makeHairResources(const std::string& segmentationNetwork, const std::string& classificationNetwork,
                       const std::string& outputFolder)
{
    // Both are checked before anything is written.
    const fvec<net_layer> segmentation = readHairNetwork(segmentationNetwork, 44, 3);
    if (segmentation[43].out_c != 1)
        throw std::runtime_error(segmentationNetwork + " gives " + std::to_string(segmentation[43].out_c) +
                                 " planes, not the one hair plane");
    if (!classificationNetwork.empty()) {
        const fvec<net_layer> classification = readHairNetwork(classificationNetwork, 16, 4);
        const net_layer& scores = classification[15];
        if (!scores.fully_connected() || scores.out_c != static_cast<int32_t>(haircutClasses().size()))
            throw std::runtime_error(classificationNetwork + " does not score the " +
                                     std::to_string(haircutClasses().size()) + " haircuts");
    }
    const std::string folder = outputFolder + "/hair_resources/hair_segmentation";
    std::filesystem::create_directories(folder + "/network");
    writeFileAtomically(folder + "/network/model.bin", readFile(segmentationNetwork));
    // The crop is the head network's crop at half size, in which the training pictures were rendered.
    writeFileAtomically(folder + "/canonic_landmarks.csv",
                        "256 256\n" + meanShapeText(getCanonicLandmarks_head(cv::Size(256, 256))));
    if (classificationNetwork.empty())
        return;
    const std::string classes = outputFolder + "/hair_resources/hair_classification";
    std::filesystem::create_directories(classes + "/network");
    writeFileAtomically(classes + "/network/model.bin", readFile(classificationNetwork));
    std::string list;
    for (const std::string& name : haircutClasses())
        list += name + "\n";
    writeFileAtomically(classes + "/haircuts_list.txt", list);
}

void makeAttributeResources(const std::string& modelsFolder, const std::string& outputFolder)
{
    const GraphModel attributes = loadGraphModel(modelsFolder + "/faceres.json");
    const GraphModel gear = loadGraphModel(GEAR_MODEL);
    const std::string canvas = std::to_string(attributeResolution) + ' ' + std::to_string(attributeResolution) + '\n';
    const std::string age = outputFolder + "/age_classification";
    std::filesystem::create_directories(age + "/network");
    writeNet(buildAgeNetwork(attributes), age + "/network/model_rounded.bin");
    writeFileAtomically(age + "/canonic_landmarks.csv", canvas + meanShapeText(attributeTemplate()));
    // The other model takes the elderly woman of the second test portrait for a man at every crop; this one does
    // not, on the portraits we have.
    const std::string gender = outputFolder + "/gender_classification";
    std::filesystem::create_directories(gender + "/network");
    writeNet(buildGearGenderNetwork(gear), gender + "/network/model_rounded.bin");
    writeFileAtomically(gender + "/canonic_landmarks.csv", canvas + meanShapeText(gearGenderTemplate()));
    // The race classifier crops by the head template, which is no file of its folder.
    const std::string race = outputFolder + "/race_classification";
    std::filesystem::create_directories(race + "/network");
    writeNet(buildGearRaceNetwork(gear), race + "/network/model_rounded.bin");
    // The haircut classifier reads the segmentation's mask, so it comes only with it.
    if (std::filesystem::exists(HAIR_SEGMENTATION_NETWORK))
        makeHairResources(HAIR_SEGMENTATION_NETWORK,
                          std::filesystem::exists(HAIR_CLASSIFICATION_NETWORK) ? HAIR_CLASSIFICATION_NETWORK : "",
                          outputFolder);
}

void makeFaceAnalysisResources(const std::string& modelsFolder, const std::string& outputFolder)
{
    std::filesystem::create_directories(outputFolder);
    const std::string folder = outputFolder + "/";
    writeNet(buildFaceDetector(loadGraphModel(modelsFolder + "/blazeface.json")), folder + "facenet.bin");

    const GraphModel mesh = loadGraphModel(modelsFolder + "/facemesh.json");
    const cv::Mat meanShape = landmarkMeanShape(landmarkResolution);
    const std::string config = "{\"resolution\": " + std::to_string(landmarkResolution) + "}\n";
    for (const int stage : {1, 2}) {
        const std::string n = std::to_string(stage);
        const std::vector<std::string> inputs =
            stage == 1 ? std::vector<std::string>{"Image"} : std::vector<std::string>{"Image", "HeatMap"};
        writeNet(buildLandmarkStage(mesh, meanShape, inputs, LandmarkInput::colour, landmarkResolution),
                 folder + "danv2_stage" + n + "r.bin");
        writeFileAtomically(folder + "danv2_mean_shape" + n + ".csv", meanShapeText(meanShape));
        writeFileAtomically(folder + "danv2_config" + n + ".json", config);
    }

    const cv::Mat initial = landmarkMeanShape(firstGenerationResolution);
    writeNet(buildLandmarkStage(mesh, initial, {"Placeholder"}, LandmarkInput::grey, firstGenerationResolution),
             folder + "dan1r.bin");
    writeNet(
        buildLandmarkStage(mesh, initial, {"Placeholder"}, LandmarkInput::greyAndHeatMap, firstGenerationResolution),
        folder + "dan2r.bin");
    writeFileAtomically(folder + "initLandmarks.csv", meanShapeText(initial));
}

} // namespace vendrill::resources
