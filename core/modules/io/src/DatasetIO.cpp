/*
 * Moves whole datasets between a folder and memory, and reads raw captures listed in a time file.
 * Import first settles the frame numbers, sizes the requested lists to match and fills them in
 * parallel through DatasetImporter, then fails as a whole if one frame failed. Export checks the
 * lists against each other before it touches the disk, and writes the list of frame numbers after
 * the frames it names. Null pointers mark parts that are not wanted in both directions. A position
 * in the lists and the number in a file name are separate things, linked by the test indices.
 */
#include "io/DatasetIO.h"

#include "Common.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/StoredRecords.h"
#include "base/WholeFile.h"
#include "utils/ICCProfile.h"
#include "utils/depth.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace vendrill {
namespace {

// Share of the squared depth that compensateDepthBias adds or subtracts.
constexpr float depthBiasFactor = 0.0075f;
// The count of leading characters of a key frame's number that readRawRow puts into file names.
constexpr std::size_t keyframeNumberLength = 5;

/// Loads every requested piece of frame i; a failure clears its flag and skips the rest of the frame.
class LoadDataLoopBody : public cv::ParallelLoopBody {
public:
    // Stores the pointers without taking ownership, so the importer and the lists must outlive the
    // parallel loop. A null list is skipped; the others must already hold one element per index,
    // because the loop assigns to elements and does not grow a list.
    LoadDataLoopBody(const DatasetImporter* importer, const std::vector<int>* indices, std::vector<cv::Mat>* images,
                     std::vector<cv::Mat>* depths, std::vector<cv::Mat>* masksObject,
                     std::vector<cv::Mat>* masksSupportPlane, std::vector<Pose>* poses, std::vector<cv::Mat>* normals,
                     std::vector<uchar>* isImportSuccessful)
        : importer(importer), indices(indices), images(images), depths(depths), masksObject(masksObject),
          masksSupportPlane(masksSupportPlane), poses(poses), normals(normals), isImportSuccessful(isImportSuccessful)
    {}
    // May run on several threads at once for separate ranges. Each i touches its own element of
    // every list and its own flag, so no lock is needed as long as the importer's const methods
    // share no changing state.
    void operator()(const cv::Range& range) const override
    {
        for (int i = range.start; i < range.end; ++i) {
            // i is the place in the lists and k the number in the file names. With indices {3, 8},
            // the files of frame 8 land in element 1.
            const int k = (*indices)[static_cast<std::size_t>(i)];
            try {
                if (images)
                    importer->importBGRImage(k, (*images)[i]);
                if (depths)
                    importer->importDepth(k, (*depths)[i]);
                if (masksObject)
                    importer->importMask_object(k, (*masksObject)[i]);
                if (masksSupportPlane)
                    importer->importMask_supportPlane(k, (*masksSupportPlane)[i]);
                // The pose is wanted as stored, so no offset is composed or returned and the
                // importer does not look for the offset file.
                if (poses)
                    importer->importGroundTruth(k, (*poses)[i], false, nullptr, false);
                if (normals)
                    importer->importNormals(k, (*normals)[i]);
            } catch (const std::exception& e) {
                // The exception ends here instead of crossing the parallel loop. Other frames
                // still load, and importDataset finds the cleared flag afterwards.
                LOG(ERROR) << "cannot load frame " << k << ": " << e.what();
                (*isImportSuccessful)[i] = 0;
            }
        }
    }

private:
    const DatasetImporter* importer;
    const std::vector<int>* indices;
    std::vector<cv::Mat>* images;
    std::vector<cv::Mat>* depths;
    std::vector<cv::Mat>* masksObject;
    std::vector<cv::Mat>* masksSupportPlane;
    std::vector<Pose>* poses;
    std::vector<cv::Mat>* normals;
    // Bytes rather than vector<bool>, whose neighbouring flags share a byte and could not be
    // cleared from different threads without a race.
    std::vector<uchar>* isImportSuccessful;
};

template <class T>
void sizeTo(std::vector<T>* list, std::size_t n)
{
    if (list)
        list->resize(n);
}

/// The rectangle under "face", or the first entry of a file written under another key.
void readFaceRect(const std::string& path, cv::Rect& faceRect)
{
    cv::FileStorage fs;
    try {
        // On a file that cannot be parsed or opened, the function logs and leaves the caller's
        // rectangle as it was. A file that opens but holds no list of four numbers sets it to an
        // empty rectangle.
        fs = vendrill::openRecordForReading(path);
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot parse the file " << path << ": " << e.what();
        return;
    }
    if (!fs.isOpened()) {
        LOG(ERROR) << "Cannot open the file " << path;
        return;
    }
    faceRect = io_detail::faceRectIn(fs);
}

void writeImage(const std::string& path, const cv::Mat& image)
{
    CV_Assert(!image.empty());
    // imwrite reports some failures by its result, which would go unnoticed; here they become
    // exceptions like the rest.
    if (!cv::imwrite(path, image))
        CV_Error(cv::Error::StsError, "Cannot write the image " + path);
}

cv::Mat readImageOrFail(const std::string& path, bool convertToRgba)
{
    // Reading unchanged keeps the file's channel count and bit depth. The optional conversion
    // swaps red and blue and needs a picture of three or four channels; cvtColor throws on a grey
    // one.
    cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED, nullptr);
    if (image.empty())
        CV_Error(cv::Error::StsError, "Cannot read the image " + path);
    if (convertToRgba)
        cv::cvtColor(image, image, cv::COLOR_BGR2RGBA);
    return image;
}

std::string checkedWord(const std::string& word)
{
    // readRawRow joins these words into file paths, so a word with a slash would lead out of the
    // capture folder. Other words come back unchanged, the empty one included.
    if (word.find('/') != std::string::npos)
        CV_Error(cv::Error::StsBadArg, "a word of the time file names another folder: " + word);
    return word;
}

} // namespace

void importDataset(const std::string& datasetFolder, PinholeCamera* bgrCamera, PinholeCamera* depthCamera,
                   PoseRT* extrinsics, std::vector<cv::Mat>* images, std::vector<cv::Mat>* depths,
                   std::vector<cv::Mat>* masks_object, std::vector<cv::Mat>* masks_supportPlane,
                   std::vector<Pose>* poses, cv::Vec4f* plane, std::vector<int>* testIndices,
                   std::vector<cv::Mat>* normals, cv::Rect* faceRect, const DatasetImporterParams& params)
{
    CV_Assert(!datasetFolder.empty());
    const DatasetImporter importer(datasetFolder, params);
    // Asking for testIndices alone also counts as per-frame work, since it needs the same list of
    // numbers.
    const bool perFrame = images || depths || masks_object || masks_supportPlane || poses || normals || testIndices;
    if (bgrCamera)
        importer.importBgrCamera(*bgrCamera);
    std::vector<int> indices;
    if (perFrame) {
        // The numbers come before the per-frame data because they fix both the length of the lists
        // and the files to open. The empty mask selects the pose file mask of the parameters. A
        // dataset without frames is an error here, but not when just cameras, extrinsics, plane or
        // face are requested.
        importer.importTestIndices(indices, "");
        CV_Assert(!indices.empty());
    }
    if (depthCamera)
        importer.importDepthCamera(*depthCamera);
    if (extrinsics)
        importer.importExtrinsics(*extrinsics);
    if (perFrame) {
        const std::size_t n = indices.size();
        // The lists get their final size before the threads start, since growing one in the loop
        // would move elements that another thread is writing.
        sizeTo(images, n);
        sizeTo(poses, n);
        sizeTo(depths, n);
        sizeTo(masks_object, n);
        sizeTo(masks_supportPlane, n);
        sizeTo(normals, n);
        if (testIndices)
            *testIndices = indices;
        std::vector<uchar> isImportSuccessful(n, 255);
        cv::parallel_for_(cv::Range(0, static_cast<int>(n)),
                          LoadDataLoopBody(&importer, &indices, images, depths, masks_object, masks_supportPlane, poses,
                                           normals, &isImportSuccessful));
        // One failed frame fails the import, but just after each frame was tried, so the log names
        // all that failed. The caller's lists have been resized and partly filled by then. The
        // matrix is a header over the flags, not a copy.
        CV_Assert(static_cast<std::size_t>(cv::countNonZero(cv::Mat(isImportSuccessful))) == indices.size());
    }
    if (plane)
        importer.importPlane(*plane);
    // Unlike the other parts, an unreadable face file is logged and does not fail the import.
    if (faceRect)
        readFaceRect(datasetFolder + "/" + params.bgrFirstFaseFilename, *faceRect);
}

namespace {

/// The per-frame lists of a dataset being written, frame by frame; a null list is not written.
struct FrameLists {
    // The pointers are borrowed from exportDataset's caller. writeFrames unpacks these fields by
    // position, and the three pointers after the first have the same type as it, so a changed
    // field order would compile and write masks as depths.
    const std::vector<cv::Mat>* rgbaImages;
    const std::vector<cv::Mat>* depths;
    const std::vector<cv::Mat>* masks_object;
    const std::vector<cv::Mat>* masks_supportPlane;
    const std::vector<Pose>* poses_cam2global;
};

/// The length that every list given shares, 0 when none is given. Throws, naming a list, when two differ: a list
/// that is given must hold every frame, an empty one included, so no list is indexed past its end.
std::size_t sharedFrameCount(const FrameLists& lists, const std::vector<int>* testIndices)
{
    // Tells "no list seen yet" from "a list of length 0 seen". Without it, an empty image list
    // followed by three depths would pass as three frames, and the image list would be indexed
    // past its end.
    bool counted = false;
    std::size_t framesCount = 0;
    const auto count = [&](std::size_t size, const char* name) {
        if (counted && size != framesCount)
            CV_Error(cv::Error::StsBadSize, std::string("frame lists differ in length: ") + name);
        counted = true;
        framesCount = size;
    };
    if (lists.rgbaImages)
        count(lists.rgbaImages->size(), "rgbaImages");
    if (lists.depths)
        count(lists.depths->size(), "depths");
    if (lists.masks_object)
        count(lists.masks_object->size(), "masks_object");
    if (lists.masks_supportPlane)
        count(lists.masks_supportPlane->size(), "masks_supportPlane");
    if (lists.poses_cam2global)
        count(lists.poses_cam2global->size(), "poses_cam2global");
    if (testIndices)
        count(testIndices->size(), "testIndices");
    return framesCount;
}

/// Throws, naming the frame, on a colour image that is neither RGBA nor BGR, a depth that is not float metres, and a
/// test index that is negative or repeats an earlier frame's, whose files the later frame would overwrite.
void checkFrames(const FrameLists& lists, const std::vector<int>* testIndices)
{
    // Runs before the export creates a folder or a file, so a refused dataset leaves the disk as
    // it was.
    if (lists.rgbaImages)
        for (std::size_t i = 0; i < lists.rgbaImages->size(); ++i)
            if (const int channels = (*lists.rgbaImages)[i].channels(); channels != 3 && channels != 4)
                CV_Error(cv::Error::StsBadArg,
                         "colour image " + std::to_string(i) + " has " + std::to_string(channels) +
                             (channels == 1 ? " channel" : " channels") + "; colour images are RGBA or BGR");
    if (lists.depths)
        for (std::size_t i = 0; i < lists.depths->size(); ++i)
            if ((*lists.depths)[i].type() != CV_32FC1)
                CV_Error(cv::Error::StsBadArg, "depth " + std::to_string(i) + " is not one channel of float metres");
    // Without test indices the frames are numbered by their place, which can be neither negative
    // nor repeated.
    if (!testIndices)
        return;
    // Maps each index to the first frame that uses it. For {4, 7, 4} the third emplace adds
    // nothing and yields the entry of frame 0, so the message says that test index 2 repeats frame
    // 0's 4.
    std::map<int, std::size_t> frameOfIndex;
    for (std::size_t i = 0; i < testIndices->size(); ++i) {
        const int k = (*testIndices)[i];
        if (k < 0)
            CV_Error(cv::Error::StsBadArg, "test index " + std::to_string(i) + " is " + std::to_string(k));
        if (const auto [earlier, added] = frameOfIndex.emplace(k, i); !added)
            CV_Error(cv::Error::StsBadArg, "test index " + std::to_string(i) + " repeats frame " +
                                               std::to_string(earlier->second) + "'s " + std::to_string(k));
    }
}

/// Writes each frame's files under its number (its test index, or its place in the lists), then the list of numbers.
/// The frames have been checked.
void writeFrames(const std::string& datasetFolder, const FrameLists& lists, const std::vector<int>* testIndices,
                 std::size_t framesCount, const DatasetImporterParams& params)
{
    // Bound by position, so the names here must follow the field order of FrameLists.
    const auto& [rgbaImages, depths, masks_object, masks_supportPlane, poses_cam2global] = lists;
    std::ostringstream list;
    for (std::size_t i = 0; i < framesCount; ++i) {
        // With test indices {10, 20}, the second frame is written as number 20; without them, as
        // number 1.
        const int k = testIndices ? (*testIndices)[i] : static_cast<int>(i);
        const auto frame = static_cast<std::size_t>(k);
        if (rgbaImages) {
            const cv::Mat& image = (*rgbaImages)[i];
            // Shares its pixels with the caller's image at first. The conversion from four to
            // three channels needs another matrix type, so cvtColor allocates a new buffer and the
            // caller's image stays unchanged. A three-channel image is taken as BGR already and
            // written as it is.
            cv::Mat bgr = image;
            if (image.channels() == 4)
                cv::cvtColor(image, bgr, cv::COLOR_RGBA2BGR);
            writeImage(getFilenameFromMask(params.bgrImageFileMask, frame, datasetFolder), bgr);
        }
        // Depths pass through depth2ushort on the way out, and DatasetImporter sends a png depth
        // through depth2float on the way in.
        if (depths)
            writeImage(getFilenameFromMask(params.depthImageFileMask, frame, datasetFolder),
                       depth2ushort((*depths)[i]));
        if (masks_object)
            writeImage(getFilenameFromMask(params.depthMaskObjsectFileMask, frame, datasetFolder), (*masks_object)[i]);
        if (masks_supportPlane)
            writeImage(getFilenameFromMask(params.depthMaskSupportPlaneFileMask, frame, datasetFolder),
                       (*masks_supportPlane)[i]);
        if (poses_cam2global)
            (*poses_cam2global)[i].write(getFilenameFromMask(params.bgrPoseFileMask, frame, datasetFolder));
        list << k << "\n";
    }
    // Written after the frames, so an exception above leaves no new list that names missing files.
    // DatasetImporter prefers this list over a search of the folder, which makes its order the
    // order of a later import.
    writeFileAtomically(datasetFolder + "/" + filenames::testImagesFilename, list.str());
}

} // namespace

void exportDataset(const std::string& datasetFolder, const PinholeCamera* bgrCamera, const PinholeCamera* depthCamera,
                   const PoseRT* extrinsics, const std::vector<cv::Mat>* rgbaImages, const std::vector<cv::Mat>* depths,
                   const std::vector<cv::Mat>* masks_object, const std::vector<cv::Mat>* masks_supportPlane,
                   const std::vector<Pose>* poses_cam2global, const cv::Vec4f* plane,
                   const std::vector<int>* testIndices, const cv::Rect* faceRect, const DatasetImporterParams& params)
{
    const FrameLists lists{rgbaImages, depths, masks_object, masks_supportPlane, poses_cam2global};
    // Both checks come before the folder is made. The count also settles how far writeFrames may
    // index each list.
    const std::size_t framesCount = sharedFrameCount(lists, testIndices);
    checkFrames(lists, testIndices);
    if (!doesDirectoryExist(datasetFolder))
        makeDirectoryWithParents(datasetFolder);
    // With no frames, neither pictures nor a list of numbers are written, and a list already in
    // the folder stays.
    if (framesCount > 0)
        writeFrames(datasetFolder, lists, testIndices, framesCount, params);
    if (plane) {
        cv::FileStorage fs(datasetFolder + "/" + params.planeCoeffsFilename, cv::FileStorage::WRITE);
        CHECK(fs.isOpened()) << "Cannot open the file " << datasetFolder + "/" + params.planeCoeffsFilename;
        // Stored as a 4 x 1 matrix, the form that readPlaneCoefficients takes through its matrix
        // branch. The storage closes, and so finishes the file, at the end of this block.
        fs << "planeCoeffs" << cv::Mat(*plane, true);
    }
    if (bgrCamera)
        bgrCamera->write(datasetFolder + "/" + params.intrinsicsBgrFilename);
    if (depthCamera)
        depthCamera->write(datasetFolder + "/" + params.intrinsicsDepthFilename);
    if (extrinsics)
        extrinsics->write(datasetFolder + "/" + params.extrinsicsDepth2bgrFilename);
    if (faceRect) {
        const std::string path = datasetFolder + "/" + params.bgrFirstFaseFilename;
        cv::FileStorage fs(path, cv::FileStorage::WRITE);
        CHECK(fs.isOpened()) << "Cannot open the file " << path;
        // "[:" opens a list kept on one line. Its order of x, y, width and height is the order in
        // which faceRectIn builds the rectangle.
        fs << "face"
           << "[:" << faceRect->x << faceRect->y << faceRect->width << faceRect->height << "]";
    }
}

namespace {

/// Reads the time file's header, which must name its columns in their order.
void readTimeHeader(std::istream& file, bool areKeyframes, const std::string& path)
{
    // Key frame folders have a leading number column. Reading the header also moves the stream to
    // the first row, so this must run before readRawRow.
    const std::vector<std::string> columns = areKeyframes
                                                 ? std::vector<std::string>{"imageNumber", "imageTime", "depthTime"}
                                                 : std::vector<std::string>{"imageTime", "depthTime"};
    for (const std::string& column : columns) {
        std::string word;
        // At the end of the file the word stays empty and matches no column, so a file that is
        // empty or cut short in its header throws as well.
        file >> word;
        if (word != column)
            CV_Error(cv::Error::StsBadArg, path + " names the column \"" + word + "\" where \"" + column + "\" stands");
    }
}

/// The lists that a raw capture folder's rows fill; a null list is not read.
struct RawLists {
    // Borrowed from importRawDataset's caller; rows are appended to them.
    std::vector<cv::Mat>* images;
    std::vector<cv::Mat>* depths;
    std::vector<cv::Mat>* keyframeImages;
    std::vector<double>* imageTimes;
    std::vector<double>* depthTimes;
};

/// Reads one row's pictures and times; false, with nothing read, when no whole row is left.
bool readRawRow(std::istream& file, const std::string& folder, bool areKeyframes, bool convertToRgba,
                const RawLists& lists, double& imageSeconds, double& depthSeconds)
{
    std::string number, imageTime, depthTime;
    // Without key frames the number stays empty, and the code below that cuts and checks it works
    // on the empty text unharmed. A row that breaks off before its last time counts as the end of
    // the data.
    if (areKeyframes && !(file >> number))
        return false;
    if (!(file >> imageTime >> depthTime))
        return false;
    checkedWord(number);
    checkedWord(imageTime);
    checkedWord(depthTime);
    const std::string shortNumber = number.substr(0, keyframeNumberLength);
    // The time's text is used as the file name exactly as it stands: a row with "12.50" opens
    // 12.50.jpg, which a number printed back as 12.5 would miss. This holds for key frame folders
    // too; their numbered pictures go to a separate list.
    if (lists.images)
        lists.images->push_back(readImageOrFail(folder + "/" + imageTime + ".jpg", convertToRgba));
    if (lists.keyframeImages)
        lists.keyframeImages->push_back(
            readImageOrFail(folder + "/" + filenames::brgImageFilePrefix + shortNumber + ".jpg", convertToRgba));
    if (lists.depths) {
        // Key frame depths are named by the shortened number, the other depths by the depth time.
        const std::string depthPath = folder + "/depth_" + (areKeyframes ? shortNumber : depthTime) + ".png";
        const cv::Mat raw = cv::imread(depthPath, cv::IMREAD_UNCHANGED, nullptr);
        if (raw.empty())
            CV_Error(cv::Error::StsError, "Cannot read the image " + depthPath);
        lists.depths->push_back(depth2float(raw));
    }
    // Both times go out through the references even when no time list is wanted, because the
    // caller compares them.
    imageSeconds = std::atof(imageTime.c_str());
    depthSeconds = std::atof(depthTime.c_str());
    if (lists.imageTimes)
        lists.imageTimes->push_back(imageSeconds);
    if (lists.depthTimes)
        lists.depthTimes->push_back(depthSeconds);
    return true;
}

} // namespace

void importRawDataset(const std::string& folder, bool areKeyframes, std::vector<cv::Mat>* images,
                      std::vector<cv::Mat>* depths, std::vector<cv::Mat>* keyframeImages,
                      std::vector<double>* imageTimes, std::vector<double>* depthTimes, bool convertToRgba)
{
    // Refused before a file is opened: without the number column there is nothing to name the key
    // frame pictures by.
    if (keyframeImages && !areKeyframes)
        CV_Error(cv::Error::StsBadArg, "key frame images are read from a folder of key frames only");
    const std::string path = folder + (areKeyframes ? "/timeImageData.txt" : "/timeData.txt");
    std::ifstream file(path);
    if (!file.is_open())
        CV_Error(cv::Error::StsError, "Cannot open the time data file: " + path);
    readTimeHeader(file, areKeyframes, path);
    // Cleared once the file has opened and its header has matched, so a wrong folder leaves the
    // caller's lists unchanged. A failure in a later row leaves the rows read so far.
    for (auto* list : {images, depths, keyframeImages})
        if (list)
            list->clear();
    for (auto* list : {imageTimes, depthTimes})
        if (list)
            list->clear();

    const RawLists lists{images, depths, keyframeImages, imageTimes, depthTimes};
    double maxDifference = 0;
    // Counts rows from 0 and stays -1 when there are no rows or no two times differ. Rows with
    // differences of 0.02, 0.05 and 0.05 report row 1, since a later equal difference does not
    // replace the first.
    int maxDifferenceRow = -1;
    double imageSeconds = 0, depthSeconds = 0;
    for (int row = 0; readRawRow(file, folder, areKeyframes, convertToRgba, lists, imageSeconds, depthSeconds); ++row)
        if (std::abs(imageSeconds - depthSeconds) > maxDifference) {
            maxDifference = std::abs(imageSeconds - depthSeconds);
            maxDifferenceRow = row;
        }
    std::cout << "max timestamp diff: " << maxDifference << " (for " << (areKeyframes ? "keyframe" : "frame") << " #"
              << maxDifferenceRow << ")" << std::endl;
}

void compensateDepthBias(cv::Mat& depth32F, bool addBias)
{
    CV_Assert(depth32F.type() == CV_32FC1);
    cv::Mat bias;
    // The bias is taken from the original depth into its own matrix before that depth is changed.
    cv::multiply(depth32F, depth32F, bias);
    bias *= depthBiasFactor;
    if (addBias)
        depth32F += bias;
    else
        depth32F -= bias;
}

} // namespace vendrill
