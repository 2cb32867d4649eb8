#include "engine/GeometryNetwork.h"

#include "base/Check.h"
#include "base/Filenames.h"
#include "base/ImageSizes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/rgbd.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

namespace vendrill {
namespace {

constexpr float modelScale = 0.4376069903373718f;
constexpr float quarter = 0.25f;
constexpr int normalsWindow = 3;

/// Starts `program` (looked up on the search path) with `arguments` and the caller's environment extended by
/// `variables`, and waits for it. Returns the wait status, or -1 when it cannot start.
int runWithEnvironment(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& variables)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        envp.push_back(*e);
    for (const std::string& variable : variables)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return status;
}

} // namespace

float getModelScale()
{
    return modelScale;
}

cv::Size getModelSize()
{
    const float scale = modelScale * quarter;
    return {static_cast<int>(std::lround(static_cast<float>(IMAGE_SIZE_5MP.width) * scale)),
            static_cast<int>(std::lround(static_cast<float>(IMAGE_SIZE_5MP.height) * scale))};
}

cv::Rect getModelRoi()
{
    return {static_cast<int>(std::lround(113.88722f)), static_cast<int>(std::lround(30.741892f)), 64, 64};
}

void reconstructGeneratedPointCloud(PinholeCamera camera, const cv::Mat& depth, cv::Mat* points, cv::Mat* normals)
{
    cv::Mat cloud;
    cv::rgbd::depthTo3d(depth, camera.cameraMatrix, cloud);
    if (points)
        *points = cloud;
    if (normals) {
        cv::Ptr<cv::rgbd::RgbdNormals> estimator =
            cv::rgbd::RgbdNormals::create(camera.imageSize.height, camera.imageSize.width, CV_32F, camera.cameraMatrix,
                                          normalsWindow, cv::rgbd::RgbdNormals::RGBD_NORMALS_METHOD_SRI);
        estimator->initialize();
        cv::Mat result;
        (*estimator)(cloud, result);
        *normals = result;
    }
}

void predictMorphableParameters(const std::string& modelsFolder, const std::string& workFolder, const cv::Mat& image,
                                cv::Mat& parameters, const MorphableGeometryParams& params)
{
    const int missing = params.geometryRoiSize.width - image.cols;
    cv::Mat deepLearningRoiImage;
    if (missing >= 0)
        cv::copyMakeBorder(image, deepLearningRoiImage, 0, 0, missing / 2, missing / 2 + missing % 2,
                           cv::BORDER_CONSTANT, params.paddingValue);
    else
        deepLearningRoiImage = image;
    CHECK_EQ(deepLearningRoiImage.size(), params.geometryRoiSize);
    const auto start = std::chrono::steady_clock::now();
    const std::string inputImage = workFolder + "/" + params.inputImageFilename;
    const std::string outFile = workFolder + "/" + filenames::pcaCoeffsFilename;
    const std::string networkFile = modelsFolder + "/" + params.networkFilename;
    const std::string script = modelsFolder + "/" + params.scriptFolder + "/" + params.scriptFilename;
    CHECK(cv::imwrite(inputImage, deepLearningRoiImage)) << "cannot write the predictor's picture " << inputImage;
    // A result left by an earlier run must not pass for this one.
    std::remove(outFile.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(params.delaySeconds));
    const std::vector<std::string> variables{"network_file=" + networkFile, "input_image=" + inputImage,
                                             "out_file=" + outFile};
    const int status = params.programName.empty() ? runWithEnvironment(script, {}, variables)
                                                  : runWithEnvironment(params.programName, {script}, variables);
    CHECK_NE(status, -1) << "the morphable-parameter predictor "
                         << (params.programName.empty() ? script : params.programName) << " cannot be started";
    CHECK_EQ(status, 0) << "the morphable-parameter predictor failed";
    std::this_thread::sleep_for(std::chrono::seconds(params.delaySeconds));
    loadParameters(outFile, parameters);
    LOG(INFO) << "deep learning time: "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << "s";
}

void loadParameters(const std::string& path, cv::Mat& parameters)
{
    std::ifstream fin(path);
    CHECK(fin.is_open()) << path;
    std::vector<float> values;
    float v = 0;
    while (fin >> v)
        values.push_back(v);
    parameters = cv::Mat(values, true);
    if (values.empty())
        parameters = cv::Mat(0, 1, CV_32F);
}

} // namespace vendrill
