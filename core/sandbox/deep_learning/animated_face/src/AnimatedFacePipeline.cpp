#include "animated_face/AnimatedFacePipeline.h"

#include "animated_face/AnimatedFaceTexturing.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/LibraryError.h"
#include "base/Strings.h"
#include "core/Mesh.h"
#include "engine/DnnManager.h"
#include "face_analysis/AttributeClassifiers.h"
#include "face_analysis/AvatarLandmarks.h"
#include "face_analysis/CanonicLandmarks.h"
#include "face_analysis/FaceDetectorCNN.h"
#include "face_analysis/HairSegmentation.h"
#include "face_analysis/Landmarks.h"
#include "face_analysis/Stylization.h"
#include "fitting/PcaModel.h"
#include "io/JsonFiles.h"
#include "utils/PinholeCamera.h"
#include "utils/colorConversion.h"
#include "utils/conversions.h"
#include "utils/utils2d.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <exception>
#include <thread>

namespace vendrill {
namespace {

constexpr int preparedShorterSide = 960;
constexpr int geometryInputSide = 224;

double secondsSince(int64 start)
{
    return double(cv::getTickCount() - start) / cv::getTickFrequency();
}

/// Haircut class, hair or brow colour, gender, race and age of the person, as the parameters ask. A failure (a
/// classifier without its network, say) is logged; the avatar then goes without the members it would have given.
void runFaceAttributesProcessing(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks,
                                 const AnimatedFacePipelineParameters& parameters, Json::Value& attributesJson)
{
    cv::Scalar hairColor(-1, -1, -1);
    if (parameters.predictHaircut) {
        // The mask serves the haircut and the hair colour; each is left out on its own, so that a segmentation
        // without a classifier still gives the colour.
        cv::Mat crop, mask;
        try {
            HairSegmenterCNN segmenter;
            segmenter.segment(image, landmarks, crop, mask, cv::Ptr<cv::Mat>(), false);
        } catch (const std::exception& error) {
            LOG(ERROR) << "The haircut and the hair's own colour are left out: " << error.what();
        }
        if (!mask.empty()) {
            try {
                HairClassifierCNN classifier;
                attributesJson["haircut_name"] = classifier.classify(crop, mask, cv::Ptr<cv::Mat>());
            } catch (const std::exception& error) {
                LOG(ERROR) << "The haircut is left out: " << error.what();
            }
            if (parameters.saveHairColor)
                hairColor = estimateHairColor(crop, mask, true);
        }
    }
    // Without a measured hair colour (no haircut prediction asked, no segmentation, or too little hair in its mask)
    // the brows give it.
    if (parameters.saveHairColor) {
        try {
            if (hairColor[0] < 0)
                hairColor = estimateBrowsColor(image, landmarks);
            Json::Value colour(Json::objectValue);
            colour["blue"] = std::clamp(static_cast<int>(std::lround(hairColor[0])), 0, 255);
            colour["green"] = std::clamp(static_cast<int>(std::lround(hairColor[1])), 0, 255);
            colour["red"] = std::clamp(static_cast<int>(std::lround(hairColor[2])), 0, 255);
            attributesJson["hair_color"] = colour;
        } catch (const std::exception& error) {
            LOG(ERROR) << "The hair colour is left out: " << error.what();
        }
    }
    // Each classifier on its own: one without its network leaves out only its own members.
    const std::pair<bool, void (*)(const cv::Mat&, const std::vector<cv::Point2f>&, Json::Value&)> classifiers[] = {
        {parameters.classifyGender, classifyGender},
        {parameters.classifyRace, classifyRace},
        {parameters.classifyAge, classifyAge}};
    for (const auto& [asked, classify] : classifiers) {
        if (!asked)
            continue;
        try {
            classify(image, landmarks, attributesJson);
        } catch (const std::exception& error) {
            LOG(ERROR) << "A face attribute is left out: " << error.what();
        }
    }
}

/// The crop as the geometry network reads it: 32-bit float, each channel less its mean over its deviation.
cv::Mat preprocess_img(const cv::Mat& crop)
{
    cv::Mat input;
    crop.convertTo(input, CV_32FC3, 1.0 / 255);
    for (int y = 0; y < input.rows; ++y)
        for (int x = 0; x < input.cols; ++x) {
            cv::Vec3f& p = input.at<cv::Vec3f>(y, x);
            p[0] = (p[0] - 0.406f) * 4.4444447f;
            p[1] = (p[1] - 0.456f) * 4.4642854f;
            p[2] = (p[2] - 0.485f) * 4.366812f;
        }
    return input;
}

/// The face stage: the landmarks and the geometry network's crop. False when no face was found; the library's last
/// error then says why. `eyeDistanceScale` converts pixels of `photo` into those of the photo as the user gave it.
bool findFace(const cv::Mat& photo, float eyeDistanceScale, std::vector<cv::Point2f>& landmarks, cv::Mat& crop)
{
    FaceSearchReport report;
    try {
        const int64 start = cv::getTickCount();
        FaceDetectorCNN detector(true);
        DANV2Inference network(true);
        LOG(INFO) << "constructors time: " << secondsSince(start) << "s";
        const int64 found = cv::getTickCount();
        rawImage2landmarksForAvatar(photo, detector, network, landmarks, nullptr, nullptr, 1.0f, &report,
                                    eyeDistanceScale);
        if (landmarks.empty()) {
            setLibraryError(faceSearchAnswer(report));
            return false;
        }
        const cv::Size side(geometryInputSide, geometryInputSide);
        crop = image2roi(photo, landmarks, getCanonicLandmarks_face(side), nullptr, nullptr, nullptr, side);
        LOG(INFO) << "image2roi time: " << secondsSince(found) << "s";
        return true;
    } catch (const std::exception& error) {
        LOG(ERROR) << "The face stage failed: " << error.what();
    } catch (...) {
        LOG(ERROR) << "The face stage failed";
    }
    return false;
}

/// Starts the attributes worker and joins it on every exit.
class AttributesWorker {
public:
    AttributesWorker(const cv::Mat& image, const std::vector<cv::Point2f>& landmarks,
                     const AnimatedFacePipelineParameters& parameters)
        : thread_([&, this] { runFaceAttributesProcessing(image, landmarks, parameters, result_); })
    {}
    ~AttributesWorker()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const Json::Value& join()
    {
        thread_.join();
        return result_;
    }

private:
    Json::Value result_;
    std::thread thread_;
};

/// The photo at the size the pipeline works at (its shorter side 960 pixels), in sRGB.
void preparePhoto(cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace)
{
    const int shorterSide = std::min(image.rows, image.cols);
    if (shorterSide != preparedShorterSide) {
        const double scale = double(preparedShorterSide) / shorterSide;
        image = resizeImagePyramidal(image, cv::Size(), scale, scale, cv::INTER_CUBIC);
    }
    convertColorSpace(image, colorSpace);
}

/// What the geometry network sees in the crop: the face model's coefficients and the photo's field of view.
struct FaceGeometry {
    cv::Mat coefficients; ///< one column of 32-bit floats
    float degrees;        ///< the field of view across the photo's longer side
};

FaceGeometry predictFaceGeometry(DnnManager& dnnManager, const cv::Mat& input, const std::string& modelServerAddress,
                                 float caricatureAmount)
{
    DnnConfig config;
    config.modelName = "geometry";
    config.inputNames = {"inputs"};
    config.serverAddress = modelServerAddress;
    std::map<std::string, cv::Mat> outputData;
    dnnManager.dnnPredict(std::vector<cv::Mat>{input}, config, outputData);
    CHECK(outputData.size() == 2u);
    cv::Mat coefficients = outputData.at("scores").reshape(1, static_cast<int>(outputData.at("scores").total()));
    const cv::Mat fovPrediction = outputData.at("fov");
    CHECK(fovPrediction.type() == CV_32FC1 && fovPrediction.total() >= 1) << "the field of view is not one float";
    const float degrees = static_cast<float>((double(fovPrediction.ptr<float>()[0]) + 1.0) * 35.0 + 20.0);
    LOG(INFO) << "prediction in degrees: " << degrees;
    coefficients.convertTo(coefficients, CV_32F);
    if (caricatureAmount != 0.f) {
        // A caricature goes further from the mean face along the face's own direction.
        const double length = cv::norm(coefficients);
        coefficients = coefficients + (caricatureAmount * 9.0) * coefficients / (length + 1e-6);
    }
    return {coefficients, degrees};
}

/// The face model's vertices for the coefficients.
std::vector<cv::Point3f> reconstructFace(const cv::Mat& coefficients)
{
    const int64 modelStart = cv::getTickCount();
    const PcaModel model(pathJoin(filenames::pcaFolder, filenames::pcaMeanModelFilename),
                         pathJoin(filenames::pcaFolder, filenames::pcaBinDataFilename));
    LOG(INFO) << "pca model constructor: " << secondsSince(modelStart) << "s";
    std::vector<cv::Point3f> vertices;
    const int64 reconstruction = cv::getTickCount();
    model.coeffs2model(model.padPcaCoefficients(coefficients), vertices, nullptr);
    LOG(INFO) << "vertices reconstruction time: " << secondsSince(reconstruction) << "s";
    return vertices;
}

/// The photo's camera: the field of view across its longer side, the principal point at its centre. Its image points
/// are the photo's pixel indices, pixel j's centre at j, as the landmarks and the pose fit take them; the mesh
/// renderer, which puts pixel j's centre at j + 0.5, is handed it moved by half a pixel. The texture, its lips and its
/// eyelashes take the photo's colours half a pixel up and left of the camera's points, near where the face lies: the
/// landmark network's points come back 0.4 to 0.8 pixels down and right of it.
PinholeCamera photoCamera(float degrees, cv::Size size)
{
    const float focalLength = fov2focal(degrees, std::max(size.width, size.height));
    LOG(INFO) << "focalLength: " << focalLength << " ,w: " << size.width << " h: " << size.height;
    cv::Mat intrinsics = (cv::Mat_<double>(3, 3) << focalLength, 0, (size.width - 1) * 0.5, 0, focalLength,
                          (size.height - 1) * 0.5, 0, 0, 1);
    return PinholeCamera(intrinsics, cv::Mat(), PoseRT(), size);
}

/// The slightly cartoonish texture: written beside the avatar's own, and carried by the mesh handed on.
void stylizeMeshTexture(Mesh& mesh, const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder)
{
    LOG(INFO) << "Stylization...";
    const int64 stylization = cv::getTickCount();
    // The texture written already stays; the mesh handed on carries the stylised one.
    mesh.parametrization.texture = mesh.parametrization.texture.clone();
    stylizeTexture(mesh.parametrization.texture, nullptr);
    LOG(INFO) << "stylization time: " << secondsSince(stylization) << "s";
    if (parameters.saveFiles && !outputFolder.empty())
        CHECK(cv::imwrite(pathJoin(outputFolder, filenames::avatarSlightlyCartoonishTextureFilename),
                          mesh.parametrization.texture))
            << "cannot write the stylised texture";
}

/// The model information with the attributes added, written atomically when files are saved.
void writeModelInfo(Json::Value& modelInfo, const Json::Value& attributesJson,
                    const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder)
{
    if (attributesJson.isObject())
        for (const std::string& name : attributesJson.getMemberNames())
            modelInfo[name] = attributesJson[name];
    if (modelInfo.empty() || !parameters.saveFiles || outputFolder.empty())
        return;
    writeJsonDocument(pathJoin(outputFolder, filenames::avatarInfoFilename), modelInfo, JsonLayout::indented,
                      "Cannot open the file for writing: ");
}

} // namespace

int runAnimatedFacePipelineApp(DnnManager& dnnManager, const std::string& imagePath, const std::string& parametersPath,
                               const std::string& outputFolder, const std::string& modelServerAddress,
                               std::function<void(float)> progress)
{
    return runAnimatedFacePipelineApp(dnnManager, imagePath, AnimatedFacePipelineParameters(parametersPath),
                                      outputFolder, modelServerAddress, std::move(progress), [](Mesh&) {});
}

int runAnimatedFacePipelineApp(DnnManager& dnnManager, const std::string& imagePath,
                               const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder,
                               const std::string& modelServerAddress, std::function<void(float)> progress,
                               std::function<void(Mesh&)> meshCallback)
{
    if (!doesFileExist(imagePath)) {
        LOG(ERROR) << "Image doesn't exist: " << imagePath;
        return animatedFacePhotoMissing;
    }
    cv::ICCProfileColorSpace colorSpace = cv::ICC_COLOR_SPACE_NONE;
    cv::Mat image;
    try {
        image = cv::imread(imagePath, cv::IMREAD_COLOR, &colorSpace);
    } catch (const cv::Exception& error) {
        LOG(ERROR) << "Cannot decode " << imagePath << ": " << error.what();
    }
    LOG(INFO) << "Image: " << image.cols << " x " << image.rows << ", type " << image.type() << ", " << image.channels()
              << " channels";
    if (image.empty()) {
        LOG(ERROR) << "Empty image: " << imagePath;
        return animatedFacePhotoMissing;
    }
    return runAnimatedFacePipelineApp(dnnManager, image, colorSpace, parameters, outputFolder, modelServerAddress,
                                      progress, meshCallback);
}

int runAnimatedFacePipelineApp(DnnManager& dnnManager, cv::Mat& image, const cv::ICCProfileColorSpace& colorSpace,
                               const AnimatedFacePipelineParameters& parameters, const std::string& outputFolder,
                               const std::string& modelServerAddress, std::function<void(float)> progress,
                               std::function<void(Mesh&)> meshCallback)
{
    const int64 start = cv::getTickCount();
    if (!outputFolder.empty() && !doesDirectoryExist(outputFolder))
        makeDirectoryWithParents(outputFolder);
    CHECK(outputFolder.empty() || doesDirectoryExist(outputFolder)) << outputFolder;
    const float givenShorterSide = static_cast<float>(std::min(image.rows, image.cols));
    preparePhoto(image, colorSpace);

    std::vector<cv::Point2f> landmarks;
    cv::Mat crop;
    if (!findFace(image, givenShorterSide / static_cast<float>(std::min(image.rows, image.cols)), landmarks, crop))
        return animatedFaceNoFace;
    AttributesWorker attributes(image, landmarks, parameters);
    const cv::Mat input = preprocess_img(crop);
    progress(0.18f);
    const FaceGeometry geometry =
        predictFaceGeometry(dnnManager, input, modelServerAddress, parameters.caricatureAmount);
    progress(0.3f);
    std::vector<cv::Point3f> vertices = reconstructFace(geometry.coefficients);
    const PinholeCamera camera = photoCamera(geometry.degrees, image.size());
    LOG(INFO) << "before image2baldModel time: " << secondsSince(start) << "s";
    progress(0.4f);

    Json::Value modelInfo(Json::objectValue);
    modelInfo["pipeline"] = "animated_face";
    modelInfo["pipeline_subtype"] = animatedFacePipelineSubtype2string(parameters.subtype);
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(255));
    Mesh mesh;
    const int64 texturing = cv::getTickCount();
    image2avatar(image, mask, landmarks, camera, vertices, outputFolder, mesh, modelInfo, parameters,
                 [&](float p) { progress(p * 0.54999995f + 0.4f); });
    progress(0.95f);
    LOG(INFO) << "image2avatar time: " << secondsSince(texturing) << "s";
    if (parameters.withSlightlyCartoonishTexture)
        stylizeMeshTexture(mesh, parameters, outputFolder);
    writeModelInfo(modelInfo, attributes.join(), parameters, outputFolder);
    progress(0.99f);
    meshCallback(mesh);
    return 0;
}

int runAnimatedFacePipelineApp(DnnManager&, const std::wstring&, const AnimatedFacePipelineParameters&,
                               const std::string&, const std::string&, std::function<void(float)>,
                               std::function<void(Mesh&)>)
{
    CHECK(false) << "Wide-characters names are allowed only on Windows platform.";
    return 1;
}

} // namespace vendrill
