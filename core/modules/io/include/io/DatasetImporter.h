#pragma once

// Names and indices of the per-frame files of a scanning dataset folder.

#include "utils/PinholeCamera.h"
#include "utils/Pose.h"
#include "utils/PoseRT.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace vendrill {

/// `folder` + "/" + `mask` printed with `index`. A mask holds at most one integer conversion ("%05d": five digits at
/// least, more when the index needs them) besides "%%"; a mask without one is a fixed name. Throws `cv::Exception`
/// for an empty mask or folder, for any other conversion, and for a name that would not fit 511 characters.
std::string getFilenameFromMask(const std::string& mask, std::size_t index, const std::string& folder);

/// The index that `filename` (a bare name) carries where `mask` holds its conversion, or -1 when the text before the
/// conversion differs or no digits stand there. Only the part up to and including the digits has to match, so
/// "pose_00007.xml.bak" yields 7 for "pose_%05d.xml".
long long indexFromFilename(const std::string& mask, const std::string& filename);

/// The whitespace-separated indices of "testImages.txt" in `datasetFolder`, in file order: negative values are
/// skipped and reading stops at the first word that is no integer. Without the file, the indices that the names of
/// the folder's files carry for `mask`, in name order. Throws when the file exists but cannot be read.
std::vector<int> importTestIndices(const std::string& datasetFolder, const std::string& mask);

/// The indices that the names of the folder's files carry for `mask`, in name order.
std::vector<int> importAllTestIndices(const std::string& datasetFolder, const std::string& mask);

/// The four plane coefficients of the first node of a file storage: a sequence of exactly four numbers (else zeros)
/// or a one-row or one-column matrix of four; anything else logs an error and gives zeros. Throws when the file
/// cannot be opened or parsed.
cv::Vec4f readPlaneCoefficients(const std::string& path);
/// The first node of a file storage as four integers x, y, width, height; the empty rectangle for any other count.
/// Throws when the file cannot be opened or parsed.
cv::Rect readFirstRectangle(const std::string& path);

/// File names and masks of a dataset folder, relative to it.
struct DatasetImporterParams {
    std::string intrinsicsBgrFilename;
    std::string intrinsicsDepthFilename;
    std::string extrinsicsDepth2bgrFilename;
    std::string bgrImageFileMask;
    std::string depthImageFileMask;
    std::string depthMaskObjsectFileMask;
    std::string depthMaskSupportPlaneFileMask;
    std::string normalsFileMask;
    std::string bgrPoseFileMask;
    std::string planeCoeffsFilename;
    std::string bgrFirstFaseFilename;
    std::string clientInfoFilename;
    std::string bundleInfoFilename;

    DatasetImporterParams();
};

/// Reads the pieces of one dataset folder on request, straight from disk; keeps no data, so any number of threads
/// may use one importer. Failures are `cv::Exception`s or check failures.
class DatasetImporter {
public:
    explicit DatasetImporter(const DatasetImporterParams& params = DatasetImporterParams());
    /// The registration mask is read from the folder's parent.
    DatasetImporter(const std::string& datasetFolder, const DatasetImporterParams& params = DatasetImporterParams());
    DatasetImporter(const std::string& baseFolder, const std::string& datasetFolder,
                    const DatasetImporterParams& params);

    void importBgrCamera(PinholeCamera& camera) const;
    static void importBgrCamera(const std::string& path, PinholeCamera& camera);
    void importDepthCamera(PinholeCamera& camera) const;
    void importExtrinsics(PoseRT& extrinsics) const;
    void importOffset(PoseRT& offset) const;
    void importPlane(cv::Vec4f& plane) const;
    void importRegistrationMask(cv::Mat& registrationMask) const;
    static void importRegistrationMask(const std::string& path, cv::Mat& registrationMask);
    void importTestIndices(std::vector<int>& indices, const std::string& mask) const;
    void importAllTestIndices(std::vector<int>& indices, const std::string& mask) const;

    /// Float metres.
    void importDepth(int index, cv::Mat& depth) const;
    /// A ".gz" file storage with node "depth_image" (float metres), or a 16-bit "png" in millimetres. False when the
    /// file is missing or does not decode.
    static bool importDepth(const std::string& filename, cv::Mat& depth);
    void importBGRImage(int index, cv::Mat& image) const;
    /// Decoded as stored.
    static void importBGRImage(const std::string& path, cv::Mat& image);
    void importNormals(int index, cv::Mat& normals) const;
    static void importNormals(const std::string& path, cv::Mat& normals);
    /// 8-bit single-channel.
    static void importMask(const std::string& path, cv::Mat& mask);
    void importMask_object(int index, cv::Mat& mask) const;
    void importMask_supportPlane(int index, cv::Mat& mask) const;
    /// "image_NNNNN.png.user_mask.png", 8-bit single-channel.
    void importUserMask(int index, cv::Mat& userMask) const;
    /// The colour camera, the test indices, the registration mask and the offset, each when asked for.
    void importAllData(PinholeCamera* camera, cv::Mat* registrationMask, std::vector<int>* testIndices,
                       PoseRT* offset) const;
    /// With `composeWithOffset`, every rigid part is composed with the folder's "offset.xml" on the right.
    void importGroundTruth(int index, Pose& pose, bool composeWithOffset = false, PoseRT* offset = nullptr,
                           bool keyframeFile = false) const;
    /// The poses of every test index, composed with the offset.
    void importAllGroundTruth(std::map<int, Pose>& poses) const;

    const DatasetImporterParams& parameters() const { return params; }
    const std::string& folder() const { return datasetFolder; }

private:
    std::string frameFile(const std::string& mask, int index) const;

    DatasetImporterParams params;
    std::string baseFolder;
    std::string datasetFolder;
};

} // namespace vendrill
