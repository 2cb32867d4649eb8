/*
 * Finds and reads the files of one dataset folder. File names come from masks with one integer
 * conversion, which are checked before snprintf sees them and are also used in reverse to recover
 * frame numbers from names. The frame numbers come from a stored list when there is one, else from
 * a search of the folder. Most importers exist in two layers: a method that builds the path from
 * the folder, the parameters and a frame number, and one that reads a given path and checks the
 * content. The records with the plane and the face are read by position of their entry, not by its
 * key.
 */
#include "io/DatasetImporter.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/StoredRecords.h"
#include "utils/FileNodes.h"

#include <opencv2/core.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>

namespace vendrill {
namespace {

// Includes the closing zero, so a name made from a mask can have up to 511 characters.
constexpr std::size_t filenameBufferSize = 512;

/// Where the one integer conversion of a mask starts and ends, or npos for a mask without one.
struct Conversion {
    // Offset of the "%", with end one past the conversion letter: "image_%05d.png" gives 6 and 10.
    std::size_t begin = std::string::npos;
    std::size_t end = std::string::npos;
};

// Also acts as the check that makes a mask fit for use as a format: getFilenameFromMask passes
// snprintf a single int, so a second conversion or one of another type would read an argument that
// is not there.
Conversion findConversion(const std::string& mask)
{
    Conversion found;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] != '%')
            continue;
        // "%%" stands for a plain percent sign. Both characters are skipped, or the second would
        // be taken as the start of a conversion.
        if (i + 1 < mask.size() && mask[i + 1] == '%') {
            ++i;
            continue;
        }
        // Steps over flags, then the width. Precision and length modifiers are not accepted, so
        // "%.3d" and "%ld" end in the error below, as does a lone "%" at the end.
        std::size_t j = i + 1;
        while (j < mask.size() && (mask[j] == '0' || mask[j] == '-' || mask[j] == '+' || mask[j] == ' '))
            ++j;
        while (j < mask.size() && std::isdigit(static_cast<unsigned char>(mask[j])))
            ++j;
        if (j >= mask.size() || (mask[j] != 'd' && mask[j] != 'i'))
            CV_Error(cv::Error::StsBadArg, "file mask holds a conversion other than an integer: " + mask);
        if (found.begin != std::string::npos)
            CV_Error(cv::Error::StsBadArg, "file mask holds more than one conversion: " + mask);
        found = {i, j + 1};
        // The loop's own increment then moves past the conversion letter.
        i = j;
    }
    return found;
}

/// The literal text of a piece of mask, "%%" read as "%".
std::string literal(const std::string& maskPiece)
{
    std::string text;
    for (std::size_t i = 0; i < maskPiece.size(); ++i) {
        // Adds the character first and then skips the second of a pair, so "a%%b" becomes "a%b".
        text += maskPiece[i];
        if (maskPiece[i] == '%' && i + 1 < maskPiece.size() && maskPiece[i + 1] == '%')
            ++i;
    }
    return text;
}

} // namespace

std::string getFilenameFromMask(const std::string& filenamesMask, std::size_t index, const std::string& path)
{
    CV_Assert(!filenamesMask.empty());
    CV_Assert(!path.empty());
    // Must come before snprintf, because it throws on masks that do not fit the one argument
    // passed there. For mask "image_%05d.png", index 12 and path "set", the result is
    // "set/image_00012.png".
    const Conversion conversion = findConversion(filenamesMask);
    if (conversion.begin != std::string::npos && index > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        CV_Error(cv::Error::StsOutOfRange, "frame index does not fit a file name: " + std::to_string(index));
    char buffer[filenameBufferSize];
    // A mask without a conversion names the same file for every index. Its text goes through "%s"
    // with "%%" already reduced, so it is not interpreted as a format.
    const int n = conversion.begin == std::string::npos
                      ? std::snprintf(buffer, sizeof buffer, "%s", literal(filenamesMask).c_str())
                      : std::snprintf(buffer, sizeof buffer, filenamesMask.c_str(), static_cast<int>(index));
    CV_Assert(n > 0);
    // snprintf returns the length that the full name needs, so a result of 512 or more means that
    // the buffer holds a cut name.
    if (static_cast<std::size_t>(n) >= sizeof buffer)
        CV_Error(cv::Error::StsOutOfRange, "file name from mask is too long: " + filenamesMask);
    return path + "/" + std::string(buffer, static_cast<std::size_t>(n));
}

// Gives -1 when the mask has no conversion, the name starts differently, no digit follows the
// prefix, or the number exceeds an int.
long long indexFromFilename(const std::string& mask, const std::string& filename)
{
    const Conversion conversion = findConversion(mask);
    if (conversion.begin == std::string::npos)
        return -1;
    // The prefix is compared in its literal form, since a "%%" in the mask appears as one "%" in
    // the file's name.
    const std::string prefix = literal(mask.substr(0, conversion.begin));
    if (filename.compare(0, prefix.size(), prefix) != 0)
        return -1;
    long long value = -1;
    for (std::size_t i = prefix.size(); i < filename.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(filename[i])))
            break;
        // The first digit replaces the -1 that means "no digits"; "00012" gives 12. Testing the
        // limit after each digit keeps the next multiplication far inside long long, however many
        // digits follow.
        value = (value < 0 ? 0 : value) * 10 + (filename[i] - '0');
        if (value > std::numeric_limits<int>::max())
            return -1;
    }
    return value;
}

std::vector<int> importAllTestIndices(const std::string& datasetFolder, const std::string& mask)
{
    std::string usedMask = mask;
    if (usedMask.empty()) {
        LOG(INFO) << "using this filename mask to generate indices: " << filenames::bgrPoseFileMask;
        usedMask = filenames::bgrPoseFileMask;
    }
    std::vector<std::string> names;
    listFilesInDirectory(datasetFolder + "/", names);
    std::vector<int> indices;
    // Names that yield no index are passed over, and the indices keep the order in which the
    // directory listing gave the names.
    for (const std::string& name : names) {
        const long long index = indexFromFilename(usedMask, name);
        if (index >= 0)
            indices.push_back(static_cast<int>(index));
    }
    return indices;
}

std::vector<int> importTestIndices(const std::string& datasetFolder, const std::string& mask)
{
    const std::string path = datasetFolder + "/" + filenames::testImagesFilename;
    // A stored list takes precedence, and the mask then has no effect. It fixes the order and may
    // name fewer frames than the folder holds.
    if (!doesFileExist(path))
        return importAllTestIndices(datasetFolder, mask);
    std::ifstream file(path);
    if (!file.is_open())
        CV_Error(cv::Error::StsError, "Cannot open the file " + path);
    std::vector<int> indices;
    int value = 0;
    while (file >> value)
        if (value >= 0)
            indices.push_back(value);
    // The loop also ends in a failed state at a normal end of file; bad() singles out a real read
    // error.
    if (file.bad())
        CV_Error(cv::Error::StsError, "Cannot read the file " + path);
    return indices;
}

} // namespace vendrill

#include "utils/ICCProfile.h"
#include "utils/depth.h"

#include <opencv2/imgcodecs.hpp>

namespace vendrill {
namespace {

// Turns each way of failing into a failed CHECK that ends the read. cv::Exception does not derive
// from std::runtime_error, so the two need separate handlers.
cv::FileStorage openForReading(const std::string& path)
{
    cv::FileStorage fs;
    try {
        fs = openRecordForReading(path);
    } catch (const cv::Exception& e) {
        CHECK(false) << "cannot parse the file: " << path << ": " << e.what();
    } catch (const std::runtime_error& e) {
        CHECK(false) << e.what();
    }
    CHECK(fs.isOpened()) << "cannot open the file: " << path;
    return fs;
}

// Takes the first top-level entry whatever its key, so records written under different names can
// be read. The root is tested first because an empty one has no entry to dereference.
cv::FileNode firstNode(const cv::FileStorage& fs)
{
    const cv::FileNode root = fs.root();
    return root.empty() ? cv::FileNode() : *root.begin();
}

constexpr std::size_t extensionLength = 3;

} // namespace

// Accepts a plain list or a stored matrix, the form that exportDataset writes. A list of another
// length than four, or an entry of another kind, gives four zeros, whereas a matrix of the wrong
// shape fails the CHECK.
cv::Vec4f readPlaneCoefficients(const std::string& path)
{
    const cv::FileStorage fs = openForReading(path);
    const cv::FileNode node = firstNode(fs);
    if (node.isSeq()) {
        std::vector<float> values;
        node >> values;
        return values.size() == 4 ? cv::Vec4f(values[0], values[1], values[2], values[3]) : cv::Vec4f();
    }
    if (node.isMap()) {
        const cv::Mat matrix = readMatrixNode(node);
        CHECK(matrix.total() == 4 && matrix.channels() == 1 && (matrix.rows == 1 || matrix.cols == 1))
            << "plane coefficients of " << path << " are not four numbers";
        cv::Mat asFloat;
        // Rows and columns both become 4 x 1 and then float, whatever number type was stored. The
        // new matrix is continuous, so the constructor below can copy four floats in a row from
        // its start.
        matrix.reshape(1, 4).convertTo(asFloat, CV_32F);
        return cv::Vec4f(asFloat.ptr<float>());
    }
    LOG(ERROR) << "unknown format of plane coeffs";
    return {};
}

// Takes the first entry without looking for "face" and gives an empty rectangle unless it is a
// list of four numbers. A file that cannot be opened fails the CHECK instead.
cv::Rect readFirstRectangle(const std::string& path)
{
    const cv::FileStorage fs = openForReading(path);
    const cv::FileNode node = firstNode(fs);
    std::vector<int> values;
    if (node.isSeq())
        node >> values;
    return values.size() == 4 ? cv::Rect(values[0], values[1], values[2], values[3]) : cv::Rect();
}

// Fills in the standard names, which callers may replace one by one. The normals mask is spelled
// out here, and frame 12 gives "normals_00012.xml.gz".
DatasetImporterParams::DatasetImporterParams()
    : intrinsicsBgrFilename(filenames::intrinsicsBgrFilename),
      intrinsicsDepthFilename(filenames::intrinsicsDepthFilename),
      extrinsicsDepth2bgrFilename(filenames::extrinsicsDepth2bgrFilename),
      bgrImageFileMask(filenames::bgrImageFileMask), depthImageFileMask(filenames::depthImageFileMask),
      depthMaskObjsectFileMask(filenames::depthMaskObjsectFileMask),
      depthMaskSupportPlaneFileMask(filenames::depthMaskSupportPlaneFileMask), normalsFileMask("normals_%05d.xml.gz"),
      bgrPoseFileMask(filenames::bgrPoseFileMask), planeCoeffsFilename(filenames::planeCoeffsFilename),
      bgrFirstFaseFilename(filenames::bgrFirstFaseFilename), clientInfoFilename(filenames::clientInfoFilename),
      bundleInfoFilename(filenames::bundleInfoFilename)
{}

DatasetImporter::DatasetImporter(const DatasetImporterParams& params) : params(params) {}

// Takes the parent of the dataset folder as the base folder, which is where importRegistrationMask
// looks.
DatasetImporter::DatasetImporter(const std::string& datasetFolder, const DatasetImporterParams& params)
    : params(params), baseFolder(datasetFolder + "/../"), datasetFolder(datasetFolder)
{}

DatasetImporter::DatasetImporter(const std::string& baseFolder, const std::string& datasetFolder,
                                 const DatasetImporterParams& params)
    : params(params), baseFolder(baseFolder), datasetFolder(datasetFolder)
{}

std::string DatasetImporter::frameFile(const std::string& mask, int index) const
{
    // Tested before the cast, which would turn -1 into a huge unsigned index.
    CV_Assert(index >= 0);
    return getFilenameFromMask(mask, static_cast<std::size_t>(index), datasetFolder);
}

void DatasetImporter::importBgrCamera(PinholeCamera& camera) const
{
    camera.read(datasetFolder + "/" + params.intrinsicsBgrFilename);
}

void DatasetImporter::importBgrCamera(const std::string& path, PinholeCamera& camera)
{
    camera.read(path);
}

void DatasetImporter::importDepthCamera(PinholeCamera& camera) const
{
    camera.read(datasetFolder + "/" + params.intrinsicsDepthFilename);
}

void DatasetImporter::importExtrinsics(PoseRT& extrinsics) const
{
    extrinsics.read(datasetFolder + "/" + params.extrinsicsDepth2bgrFilename);
}

void DatasetImporter::importOffset(PoseRT& offset) const
{
    offset.read(datasetFolder + "/offset.xml");
}

void DatasetImporter::importPlane(cv::Vec4f& plane) const
{
    plane = readPlaneCoefficients(datasetFolder + "/" + params.planeCoeffsFilename);
}

void DatasetImporter::importRegistrationMask(cv::Mat& registrationMask) const
{
    importRegistrationMask(baseFolder + "/registrationMask.png", registrationMask);
}

void DatasetImporter::importRegistrationMask(const std::string& path, cv::Mat& registrationMask)
{
    registrationMask = cv::imread(path, cv::IMREAD_GRAYSCALE, nullptr);
    CV_Assert(!registrationMask.empty());
}

void DatasetImporter::importTestIndices(std::vector<int>& indices, const std::string& mask) const
{
    // The qualified name is needed, since the plain one would find this class's own methods. By
    // default the pose mask decides, so in a folder without a stored list the frames are those
    // with a pose file.
    indices = vendrill::importTestIndices(datasetFolder, mask.empty() ? params.bgrPoseFileMask : mask);
}

void DatasetImporter::importAllTestIndices(std::vector<int>& indices, const std::string& mask) const
{
    indices = vendrill::importAllTestIndices(datasetFolder, mask.empty() ? params.bgrPoseFileMask : mask);
}

// Reads either a gzipped record that holds float depth as it is, or a png that depth2float
// converts. False means that the file could not be opened or decoded; another ending, or content
// that is not one channel of floats, throws.
bool DatasetImporter::importDepth(const std::string& filename, cv::Mat& depth)
{
    CV_Assert(filename.length() > extensionLength);
    const std::string ending = filename.substr(filename.length() - extensionLength);
    if (filename.size() > 3 && filename.compare(filename.size() - 3, 3, ".gz") == 0) {
        cv::FileStorage fs;
        try {
            fs = vendrill::openRecordForReading(filename);
            if (!fs.isOpened())
                return false;
        } catch (const std::exception&) {
            return false;
        }
        // A record without this entry leaves the matrix empty, which the assertion below catches.
        fs["depth_image"] >> depth;
    } else if (ending == "png") {
        const cv::Mat raw = cv::imread(filename, cv::IMREAD_UNCHANGED, nullptr);
        if (raw.empty())
            return false;
        depth = depth2float(raw);
    } else {
        CV_Assert(false);
    }
    CV_Assert(!depth.empty());
    CV_Assert(depth.type() == CV_32FC1);
    return true;
}

void DatasetImporter::importDepth(int index, cv::Mat& depth) const
{
    const std::string filename = frameFile(params.depthImageFileMask, index);
    // Here a false result becomes an exception that names the file, which the parallel loader
    // relies on to mark the frame as failed.
    if (!importDepth(filename, depth))
        CV_Error(cv::Error::StsError, "Cannot import depth from " + filename);
}

void DatasetImporter::importBGRImage(const std::string& path, cv::Mat& image)
{
    // Channels and bit depth stay as stored, and importMask depends on that: a forced conversion
    // would hide a mask file of the wrong type.
    image = cv::imread(path, cv::IMREAD_UNCHANGED, nullptr);
    if (image.empty())
        CV_Error(cv::Error::StsNoConv, "Cannot read the image " + path);
}

void DatasetImporter::importBGRImage(int index, cv::Mat& image) const
{
    importBGRImage(frameFile(params.bgrImageFileMask, index), image);
}

void DatasetImporter::importNormals(const std::string& path, cv::Mat& normals)
{
    cv::FileStorage fs;
    try {
        fs = vendrill::openRecordForReading(path);
    } catch (const std::exception&) {
    }
    // An exception while opening is swallowed above and leaves the storage closed, so both kinds
    // of failure end in this one error.
    if (!fs.isOpened())
        CV_Error(cv::Error::StsNoConv, "Cannot open the file " + path);
    fs["normals"] >> normals;
    CV_Assert(!normals.empty());
}

void DatasetImporter::importNormals(int index, cv::Mat& normals) const
{
    importNormals(frameFile(params.normalsFileMask, index), normals);
}

void DatasetImporter::importMask(const std::string& path, cv::Mat& mask)
{
    importBGRImage(path, mask);
    CV_Assert(mask.channels() == 1);
    CV_Assert(mask.type() == CV_8UC1);
}

void DatasetImporter::importMask_object(int index, cv::Mat& mask) const
{
    importMask(frameFile(params.depthMaskObjsectFileMask, index), mask);
}

void DatasetImporter::importMask_supportPlane(int index, cv::Mat& mask) const
{
    importMask(frameFile(params.depthMaskSupportPlaneFileMask, index), mask);
}

void DatasetImporter::importUserMask(int index, cv::Mat& userMask) const
{
    // This name has a fixed pattern and bypasses frameFile, so the index is checked here.
    CV_Assert(index >= 0);
    char name[64];
    std::snprintf(name, sizeof name, "/image_%05d.png.user_mask.png", index);
    importBGRImage(datasetFolder + name, userMask);
    CV_Assert(userMask.channels() == 1);
    CV_Assert(userMask.type() == CV_8UC1);
}

// Null pointers are skipped. The first part that cannot be read throws, and the parts after it
// stay unread.
void DatasetImporter::importAllData(PinholeCamera* camera, cv::Mat* registrationMask, std::vector<int>* testIndices,
                                    PoseRT* offset) const
{
    if (camera)
        importBgrCamera(*camera);
    if (testIndices)
        importTestIndices(*testIndices, "");
    if (registrationMask)
        importRegistrationMask(*registrationMask);
    if (offset)
        importOffset(*offset);
}

// Reads the pose of a frame and, on request, composes it with the dataset's offset or returns that
// offset. The two requests are independent: a non-null offset is filled even when the pose is left
// as stored.
void DatasetImporter::importGroundTruth(int index, Pose& pose, bool composeWithOffset, PoseRT* offset,
                                        bool keyframeFile) const
{
    char keyframeName[64];
    std::snprintf(keyframeName, sizeof keyframeName, "/image_%05d.png.pose.yaml.kf", index);
    pose.read(keyframeFile ? datasetFolder + keyframeName : frameFile(params.bgrPoseFileMask, index));
    // Returns before the offset file is opened, so datasets without one can still deliver plain
    // poses.
    if (offset == nullptr && !composeWithOffset)
        return;
    PoseRT readOffset;
    importOffset(readOffset);
    if (composeWithOffset)
        pose = pose.transformPose(PoseRT(), readOffset);
    if (offset != nullptr)
        *offset = readOffset;
}

void DatasetImporter::importAllGroundTruth(std::map<int, Pose>& poses) const
{
    // Cleared first, so the map ends up with this dataset's frames alone. An index listed twice is
    // read twice and kept once.
    poses.clear();
    std::vector<int> indices;
    importTestIndices(indices, "");
    for (const int index : indices) {
        Pose pose{PoseRT()};
        // Composing is switched on, so each pose needs the offset file, which is read anew for
        // every frame.
        importGroundTruth(index, pose, true, nullptr, false);
        poses[index] = pose;
    }
}

} // namespace vendrill
