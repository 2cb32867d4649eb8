#pragma once

#include "cached_dataset/Fields.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <vector>

/// A whole dataset in memory, filled by `CachedDataset::importDataset`.
struct Dataset {
    PinholeCamera bgrCamera;
    PinholeCamera depthCamera;
    PoseRT extrinsicsDepth2bgr;
    std::vector<cv::Mat> bgrImages;
    std::vector<cv::Mat> depthImages16U;
    std::vector<cv::Mat> depthImages32F;
    std::vector<cv::Mat> objectMasksDepthCam;
    std::vector<cv::Mat> supportPlaneMasksDepthCam;
    std::vector<cv::Mat> objectMasksBgrCam;
    std::vector<Pose> bgrPoses;
    cv::Vec4f planeCoeffs;
    cv::Rect baseFace;
    std::vector<std::vector<DetectedFace>> allDetectedFaces;
    vendrill::MiscellaneousData miscellaneousData = defaultFieldValue<vendrill::MiscellaneousData>();
};

/// A scanning dataset folder whose field files are read on first use and kept until released.
///
/// Frames have global indices 0 .. framesCount - 1. The subset is an ordered list of distinct global indices, by
/// default those of the folder's "testImages.txt". Wherever an operation takes `useDatasetSubset`, true makes
/// indices positions in the subset and counts its size; false makes them global indices and counts `framesCount`.
/// Indices out of range throw. One thread at a time uses a dataset; `getAll` and `writeAll` spread one field over
/// the worker threads themselves.
class CachedDataset {
public:
    CachedDataset() = default;
    /// See `init`.
    CachedDataset(const std::string& datasetFolder, int framesCount);

    /// With `framesCount` > 0, that many frames, all in the subset. Otherwise the frames are counted from the
    /// folder's "ios_image_%05d.jpg" files and the subset comes from its "testImages.txt" (sorted, each frame once),
    /// else from those files. Reads no field file; drops every cached value. Throws, leaving the dataset as it was,
    /// when "testImages.txt" exists but cannot be read.
    void init(const std::string& datasetFolder, int framesCount);

    /// False rebuilds the registry with empty slots; true brings every per-frame slot list to `framesCount` slots.
    void registerFields(bool resizeOnly);
    /// Empties every slot, the folder's too: every get then fails until `set<field::Path>` stores it again.
    void clear();
    std::size_t getFramesCount(bool useDatasetSubset) const;
    /// Appends `count` frames; the subset goes on after its largest entry.
    void addFrames(std::size_t count);

    void getDatasetSubsetGlobalIndices(std::vector<std::size_t>& indices) const;
    /// True: `indices` are positions in the current subset. False: global indices, kept as given. Throws on a
    /// position out of range or a repeated frame.
    void setDatasetSubsetIndices(const std::vector<std::size_t>& indices, bool useDatasetSubset);
    /// By position (true) or by global index (false; needs an ascending subset). Throws for a frame not there.
    void removeFromDatasetSubset(std::size_t frameIndex, bool useDatasetSubset);
    /// One after another, each position counted in the subset left by the previous removals.
    void removeFromDatasetSubset(const std::vector<std::size_t>& frameIndices, bool useDatasetSubset);
    /// One global index a line in `folder` + "/testImages.txt" (the dataset's folder when empty). False, after an
    /// error line, when it could not be written; an existing file is then left as it was.
    bool writeDatasetSubsetGlobalIndices(const std::string& folder);

    /// The value of `T` at one frame (its global value for a global field), read from its file on first use.
    /// Images share their pixels with the cache. Throws when the file cannot be read, leaving the slot empty.
    template <class T>
    void get(std::size_t index, typename T::ValueType& value, bool useDatasetSubset);
    /// The global value; logs an error for a per-frame field and gives its frame 0.
    template <class T>
    void get(typename T::ValueType& value);
    template <class T>
    void release(std::size_t index, bool useDatasetSubset);
    /// Only `field::Path` can be set.
    template <class T>
    void set(std::size_t index, const typename T::ValueType& value, bool useDatasetSubset);
    template <class T>
    void set(const typename T::ValueType& value);

    /// Every value of `T`, loaded in parallel. Throws after the load when any value failed; those loaded stay cached.
    template <class T>
    void getAll(std::vector<typename T::ValueType>& values, bool useDatasetSubset);

    /// Writes one value into `folder` (the dataset's own when empty) under the field's file name. False, after a
    /// warning, when the value could not be read or its file not written.
    template <class T>
    bool write(std::size_t index, bool useDatasetSubset, const std::string& folder);
    /// Every value of `T`, in parallel; false when any failed (the others are still written).
    template <class T>
    bool writeAll(bool useDatasetSubset, const std::string& folder);

    /// Fields of `fieldsMask` that `Dataset` has a member for; logs the others unless all are asked for.
    void importDataset(Dataset& dataset, unsigned int fieldsMask, bool useDatasetSubset);
    /// Writes the fields of `fieldsMask` into `folder` (created one level deep; the dataset's own when empty), then
    /// "testImages.txt" for all fields or for the subset. False, after error lines naming them, when any value,
    /// field or the subset file could not be written.
    bool exportDataset(unsigned int fieldsMask, bool useDatasetSubset, const std::string& folder);

private:
    template <class T>
    std::size_t globalIndexOf(std::size_t index, bool useDatasetSubset) const;
    template <class T>
    std::size_t valuesCount(bool useDatasetSubset) const;
    const std::string& datasetFolder() const;

    std::vector<std::vector<cv::Ptr<FieldInterface>>> fields;
    std::vector<std::size_t> datasetSubsetGlobalIndices;
    int framesCount = 0;
};
