#pragma once
// A morphable face: a mean mesh plus principal components over vertex positions, vertex colours or both. The
// coefficient column holds the K component weights and, with positions, the scale, the rotation vector and the
// translation that place the face: (c_0 .. c_K-1, s, rx, ry, rz, tx, ty, tz).
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

class PcaModel {
public:
    /// Both names are resource names. A name ending in ".bin" is read as 16-bit components with one scale
    /// (positions only); any other as a YAML or XML document. Throws on short or malformed data, on a mean mesh
    /// whose size differs from the components', and on a vertex weight that is zero or not finite.
    PcaModel(const std::string& meanMeshName, const std::string& componentsName);

    /// Pads a short coefficient column with zeros to the full length; with positions the scale becomes 1.
    cv::Mat padPcaCoefficients(const cv::Mat& coeffs) const;
    /// The face of the coefficients. `colors` (blue, green, red), when given and the model has colours.
    void coeffs2model(const cv::Mat& coeffs, std::vector<cv::Point3f>& vertices, std::vector<cv::Vec3b>* colors) const;
    /// The face of the coefficients as a binary PLY file.
    void coeffs2model(const cv::Mat& coeffs, const std::string& meshPath) const;
    void coeffs2model(const std::string& coeffsPath, const std::string& meshPath) const;
    /// ".csv": one number per line, padded; otherwise a document with the node "pca_coeffs". Throws when the file
    /// cannot be opened.
    void loadCoeffs(const std::string& path, cv::Mat& coeffs) const;
    /// Projects a mesh of the mean's size (colours red, green, blue) onto the components, after taking out its
    /// similarity to the mean.
    void model2coeffs(const std::vector<cv::Point3f>& vertices, const std::vector<cv::Vec4b>& colors,
                      cv::Mat& coeffs) const;
    void model2coeffs(const std::string& meshPath, cv::Mat& coeffs) const;
    /// Writes a document (format by the extension) with the node "pca_coeffs".
    void model2coeffs(const std::string& meshPath, const std::string& coeffsPath) const;
    /// The model-space rows of a mesh: positions and, with colours, Lab times the colour weight.
    cv::Mat extractData(const std::vector<cv::Point3f>* vertices, const std::vector<cv::Vec4b>* colors) const;

    void getFaces(std::vector<std::vector<size_t>>& faces) const;
    int getComponentsCount() const { return componentsCount; }
    int getCoeffsLenght() const { return coeffsLenght; }
    /// The unweighted mean and the position part of every component.
    void exportPcaModel(std::vector<cv::Point3f>& mean, std::vector<std::vector<cv::Point3f>>& components) const;

private:
    bool existGeometry = false;
    bool existTexture = false;
    float colorWeight = 1.f;
    int channelsCount = 0;
    int componentsCount = 0;
    int coeffsLenght = 0;
    std::vector<float> weights;
    std::vector<cv::Point3f> meanVertices;
    std::vector<std::vector<size_t>> faces;
    std::vector<std::vector<cv::Point2d>> uvMapping;
    cv::Mat meanModel; ///< V x 1, channelsCount channels, weighted positions
    cv::Mat pcaModel;  ///< V x K, channelsCount channels
};

/// Fits the mean plus components, with a similarity placement that starts at `scale` and `pose`, to the target
/// surface over 100 rounds of closest points (nearer than 0.05), similarity and regularised coefficients.
/// `resultVertices` gets the placed model. Throws "Matched N vertices!" when fewer than 100 points match, and when
/// the components' sizes differ from the mean's.
void transformPcaModelToTarget(const std::vector<cv::Point3f>& targetVertices,
                               const std::vector<std::vector<size_t>>& targetFaces,
                               const std::vector<cv::Point3f>& meanVertices,
                               const std::vector<std::vector<cv::Point3f>>& pcaComponents,
                               std::vector<cv::Point3f>& resultVertices, double scale, PoseRT pose);
