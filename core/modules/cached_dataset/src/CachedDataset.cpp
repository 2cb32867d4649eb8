/*
 * Loads, caches and writes the fields of a dataset folder. `init` settles the frame count and the
 * subset, builds the registry and stores the folder as the value of `field::Path`, from which
 * `get` forms file names. `get` is the central path: it turns an index into a registry slot, fills
 * an empty slot from its file and copies the value out; `getAll`, `write` and the whole-dataset
 * import all come down to it. The parallel loops give each worker its own indices and report
 * failures through flags or a counter, which the calling thread examines once the loop is over.
 * The explicit instantiations at the end make the templates available to other source files.
 */
#include "cached_dataset/CachedDataset.h"

#include "base/Check.h"
#include "base/FileSystem.h"
#include "base/Filenames.h"
#include "base/WholeFile.h"
#include "io/DatasetImporter.h"
#include "utils/depth.h"

#include <algorithm>
#include <atomic>
#include <sstream>

namespace {

// Decided at compile time, so it holds even before registration, while `instancesPerFrame` is
// still -1.
template <class T>
constexpr bool isGlobal = !T::isPerFrame;

constexpr int bitsInByte = 8;
// A field's bit is 1 shifted by its place in the registry, so a mask of 32 bits has room for 32
// fields; the 25 listed now take bits 0 to 24.
static_assert(vendrill::datasetFieldCount <= static_cast<int>(sizeof(unsigned int)) * bitsInByte);

/// Loads field `T` for a range of indices; a failure clears its flag and ends the range.
template <class T>
class GetLoopBody : public cv::ParallelLoopBody {
public:
    GetLoopBody(CachedDataset* dataset, const bool* useDatasetSubset, std::vector<typename T::ValueType>* values,
                std::vector<uchar>* isImportSuccessful)
        : dataset(dataset), useDatasetSubset(useDatasetSubset), values(values), isImportSuccessful(isImportSuccessful)
    {}
    void operator()(const cv::Range& range) const override
    {
        // Every index has its own element in the values and the flags, and a subset holds a frame
        // once, so two workers do not fill the same slot.
        for (int i = range.start; i < range.end; ++i) {
            // The exception is caught here and becomes a flag, so `getAll` can throw once, on the
            // calling thread, after all ranges have ended.
            try {
                dataset->get<T>(static_cast<std::size_t>(i), (*values)[i], *useDatasetSubset);
            } catch (...) {
                (*isImportSuccessful)[i] = 0;
                // The rest of the range keeps its flags at 255 without being loaded. A single 0 is
                // enough for `getAll` to see that the load failed.
                return;
            }
        }
    }

private:
    CachedDataset* dataset;
    // Points to a local of the caller, which outlives the loop because `cv::parallel_for_` returns
    // after the last range is done.
    const bool* useDatasetSubset;
    std::vector<typename T::ValueType>* values;
    std::vector<uchar>* isImportSuccessful;
};

/// Writes field `T` for a range of indices, counting the values that failed.
template <class T>
class WriteLoopBody : public cv::ParallelLoopBody {
public:
    WriteLoopBody(CachedDataset* dataset, const bool* useDatasetSubset, std::string folder,
                  std::atomic<std::size_t>* failures)
        : dataset(dataset), useDatasetSubset(useDatasetSubset), folder(std::move(folder)), failures(failures)
    {}
    void operator()(const cv::Range& range) const override
    {
        // Goes on after a failure, so one bad value does not keep the others from being written.
        // The counter is atomic because all workers share it.
        for (int i = range.start; i < range.end; ++i)
            if (!dataset->write<T>(static_cast<std::size_t>(i), *useDatasetSubset, folder))
                ++*failures;
    }

private:
    CachedDataset* dataset;
    const bool* useDatasetSubset;
    std::string folder;
    std::atomic<std::size_t>* failures;
};

} // namespace

CachedDataset::CachedDataset(const std::string& datasetFolder, int framesCount)
{
    init(datasetFolder, framesCount);
}

void CachedDataset::init(const std::string& datasetFolder, int newFramesCount)
{
    // The new subset and count are built in locals, since reading the index file can throw; the
    // members change only after that has succeeded.
    std::vector<std::size_t> subset;
    int count = newFramesCount;
    if (newFramesCount > 0) {
        subset.resize(static_cast<std::size_t>(newFramesCount));
        for (std::size_t i = 0; i < subset.size(); ++i)
            subset[i] = i;
    } else {
        const std::string& mask = field::OriginalBgrImage::filenamesMask();
        std::vector<int> testIndices = vendrill::importTestIndices(datasetFolder, mask);
        // `std::unique` drops only neighbouring duplicates, so the sort has to come first: 5, 2, 5
        // becomes 2, 5, 5 and then 2, 5. The ascending order also serves the binary search in
        // `removeFromDatasetSubset`.
        std::sort(testIndices.begin(), testIndices.end());
        testIndices.erase(std::unique(testIndices.begin(), testIndices.end()), testIndices.end());
        const std::vector<int> allIndices = vendrill::importAllTestIndices(datasetFolder, mask);
        // The highest index plus one, not the number of files, because a global index is also a
        // position in the slot list. Files 0, 2 and 7 give 8 frames; a folder without such files
        // gives 1.
        count = allIndices.empty() ? 1 : 1 + *std::max_element(allIndices.begin(), allIndices.end());
        subset.assign(testIndices.begin(), testIndices.end());
    }
    datasetSubsetGlobalIndices = std::move(subset);
    framesCount = count;
    // Has to come before the folder is stored, as `set` needs the slot list of `field::Path` to
    // exist.
    registerFields(false);
    set<field::Path>(datasetFolder);
}

void CachedDataset::registerFields(bool resizeOnly)
{
    // Fields take their place from the current size of the registry, and that place is static,
    // shared by all datasets. Starting from an empty list gives every dataset the same numbering.
    if (!resizeOnly)
        fields.clear();
#define VENDRILL_REGISTER_FIELD(name, V, perFrame, codec) field::name::registerField(fields, framesCount, resizeOnly);
    VENDRILL_DATASET_FIELDS(VENDRILL_REGISTER_FIELD)
#undef VENDRILL_REGISTER_FIELD
    CHECK_EQ(fields.size(), static_cast<std::size_t>(vendrill::datasetFieldCount));
}

void CachedDataset::clear()
{
    // The slot lists keep their lengths, so the folder can be stored again without a new
    // registration.
    for (auto& slots : fields)
        for (auto& slot : slots)
            slot.reset();
}

std::size_t CachedDataset::getFramesCount(bool useDatasetSubset) const
{
    return useDatasetSubset ? datasetSubsetGlobalIndices.size() : static_cast<std::size_t>(framesCount);
}

void CachedDataset::addFrames(std::size_t count)
{
    // Uses the maximum rather than the last entry because a subset set by hand need not be
    // ascending. With subset 5, 2 and a count of 2, frames 6 and 7 are appended; an empty subset
    // starts at 0.
    const std::size_t first =
        datasetSubsetGlobalIndices.empty()
            ? 0
            : 1 + *std::max_element(datasetSubsetGlobalIndices.begin(), datasetSubsetGlobalIndices.end());
    for (std::size_t i = 0; i < count; ++i)
        datasetSubsetGlobalIndices.push_back(first + i);
    framesCount += static_cast<int>(count);
    // Resizing keeps the slots already there with their cached values and adds empty ones at the
    // end.
    registerFields(true);
}

void CachedDataset::getDatasetSubsetGlobalIndices(std::vector<std::size_t>& indices) const
{
    indices = datasetSubsetGlobalIndices;
}

void CachedDataset::setDatasetSubsetIndices(const std::vector<std::size_t>& indices, bool useDatasetSubset)
{
    // Built apart from the member, which is still needed to look up positions and must survive a
    // throw. With subset 2, 5, 9, the positions 2, 0 give 9, 2.
    std::vector<std::size_t> subset;
    subset.reserve(indices.size());
    for (const std::size_t index : indices) {
        if (useDatasetSubset) {
            CHECK_LT(index, datasetSubsetGlobalIndices.size()) << "subset position out of range";
            subset.push_back(datasetSubsetGlobalIndices[index]);
        } else {
            subset.push_back(index);
        }
    }
    // Only this copy is sorted for the duplicate check; the subset keeps the caller's order.
    std::vector<std::size_t> sorted = subset;
    std::sort(sorted.begin(), sorted.end());
    CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) << "a frame is in the subset twice";
    datasetSubsetGlobalIndices = std::move(subset);
}

void CachedDataset::removeFromDatasetSubset(std::size_t frameIndex, bool useDatasetSubset)
{
    if (useDatasetSubset) {
        CHECK_LT(frameIndex, datasetSubsetGlobalIndices.size()) << "subset position out of range";
        datasetSubsetGlobalIndices.erase(datasetSubsetGlobalIndices.begin() + static_cast<std::ptrdiff_t>(frameIndex));
        return;
    }
    const auto iteratorToRemove =
        std::lower_bound(datasetSubsetGlobalIndices.begin(), datasetSubsetGlobalIndices.end(), frameIndex);
    // `lower_bound` gives the first entry not below the frame, which may be the end or a different
    // frame, so both are ruled out before erasing. In subset 2, 5, frame 9 reaches the end and
    // frame 3 lands on 5; both throw.
    CHECK(iteratorToRemove != datasetSubsetGlobalIndices.end()) << "frame " << frameIndex << " is not in the subset";
    CHECK_EQ(frameIndex, *iteratorToRemove);
    datasetSubsetGlobalIndices.erase(iteratorToRemove);
}

void CachedDataset::removeFromDatasetSubset(const std::vector<std::size_t>& frameIndices, bool useDatasetSubset)
{
    // Positions shift as entries go: from subset 2, 5, 9 the positions 0, 1 remove 2 and then 9.
    // If one removal throws, the earlier ones remain in effect.
    for (const std::size_t index : frameIndices)
        removeFromDatasetSubset(index, useDatasetSubset);
}

bool CachedDataset::writeDatasetSubsetGlobalIndices(const std::string& folder)
{
    std::string target = folder;
    if (target.empty())
        get<field::Path>(target);
    // Indices are written in subset order, but `init` sorts what it reads, so a subset 9, 2 comes
    // back as 2, 9.
    std::ostringstream text;
    for (const std::size_t index : datasetSubsetGlobalIndices)
        text << index << "\n";
    const std::string path = target + "/" + filenames::testImagesFilename;
    try {
        vendrill::writeFileAtomically(path, text.str());
    } catch (const std::exception& e) {
        LOG(ERROR) << "cannot write " << path << ": " << e.what();
        return false;
    }
    return true;
}

// The reference points into the slot, so it must not be kept across `clear`, `init` or a new
// `set<field::Path>`.
const std::string& CachedDataset::datasetFolder() const
{
    const auto& slots = fields.at(field::Path::registerIndex);
    CHECK(!slots.empty() && slots[0]) << "the dataset folder is not set";
    return static_cast<const field::Path&>(*slots[0]).value;
}

template <class T>
std::size_t CachedDataset::globalIndexOf(std::size_t index, bool useDatasetSubset) const
{
    std::size_t globalIndex = 0;
    if constexpr (isGlobal<T>) {
        // A wrong index on a global field is only logged; slot 0 is used all the same.
        if (index != 0)
            LOG(ERROR) << "incorrect index for unique field";
    } else if (useDatasetSubset) {
        CHECK_LT(index, datasetSubsetGlobalIndices.size()) << "subset position out of range";
        globalIndex = datasetSubsetGlobalIndices[index];
    } else {
        globalIndex = index;
    }
    // Also catches subset entries beyond the registry, as `setDatasetSubsetIndices` does not
    // compare global indices with the frame count.
    CHECK_LT(globalIndex, fields.at(T::registerIndex).size());
    return globalIndex;
}

template <class T>
std::size_t CachedDataset::valuesCount(bool useDatasetSubset) const
{
    if constexpr (isGlobal<T>)
        return 1;
    else
        return useDatasetSubset ? datasetSubsetGlobalIndices.size() : fields.at(T::registerIndex).size();
}

template <class T>
void CachedDataset::get(std::size_t index, typename T::ValueType& value, bool useDatasetSubset)
{
    if constexpr (std::is_same_v<T, field::Depth32F>) {
        // Converted anew on every call from the cached 16-bit image, so repeated reads cost a
        // conversion but no second file access.
        cv::Mat depth16;
        get<field::Depth16U>(index, depth16, useDatasetSubset);
        value = depth2float(depth16);
    } else {
        const std::size_t globalIndex = globalIndexOf<T>(index, useDatasetSubset);
        // A reference, so the assignment further down fills the registry itself.
        cv::Ptr<FieldInterface>& slot = fields[T::registerIndex][globalIndex];
        if (!slot) {
            if constexpr (std::is_same_v<T, field::Path>) {
                CHECK(false) << "the dataset folder is not set";
            } else {
                // Read into a separate object that enters the slot only after success; a failed
                // read leaves the slot empty, and the next call tries the file again.
                auto loaded = cv::makePtr<T>();
                const std::string filename =
                    vendrill::getFilenameFromMask(T::filenamesMask(), globalIndex, datasetFolder());
                try {
                    field::read<T>(filename, loaded->value);
                } catch (const std::exception& e) {
                    LOG(ERROR) << "cannot load " << filename << ": " << e.what();
                    // The exception carries no details; the file name and cause are in the log
                    // line above.
                    throw std::exception();
                }
                slot = loaded;
            }
        }
        // The cast relies on each list holding objects of its own field type only. For images the
        // assignment copies the matrix header, so a caller who wants to draw on the result has to
        // clone it first.
        value = static_cast<const T&>(*slot).value;
    }
}

template <class T>
void CachedDataset::get(typename T::ValueType& value)
{
    if constexpr (!isGlobal<T>)
        LOG(ERROR) << "index is not specified";
    get<T>(0, value, false);
}

// The next `get` reads the file again. To free the memory behind float depth, release
// `field::Depth16U` for that frame.
template <class T>
void CachedDataset::release(std::size_t index, bool useDatasetSubset)
{
    // The float depth is never cached, so its slots stay empty.
    fields[T::registerIndex][globalIndexOf<T>(index, useDatasetSubset)].reset();
}

template <class T>
void CachedDataset::set(std::size_t index, const typename T::ValueType& value, bool useDatasetSubset)
{
    static_assert(std::is_same_v<T, field::Path>, "only the dataset folder can be set");
    // Replaces the folder alone. Values cached from the previous folder stay in their slots;
    // `init` is what drops them.
    cv::Ptr<FieldInterface>& slot = fields[T::registerIndex][globalIndexOf<T>(index, useDatasetSubset)];
    auto stored = cv::makePtr<T>();
    stored->value = value;
    slot = stored;
}

template <class T>
void CachedDataset::set(const typename T::ValueType& value)
{
    if constexpr (!isGlobal<T>)
        LOG(ERROR) << "index is not specified";
    set<T>(0, value, false);
}

template <class T>
void CachedDataset::getAll(std::vector<typename T::ValueType>& values, bool useDatasetSubset)
{
    const std::size_t count = valuesCount<T>(useDatasetSubset);
    values.resize(count, defaultFieldValue<typename T::ValueType>());
    if (count == 0)
        return;
    datasetFolder(); // every worker reads it; it must be there before they start
    // One byte per value, 255 for loaded and 0 for failed. Workers can write separate bytes at the
    // same time, which the packed bits of `std::vector<bool>` would not allow.
    std::vector<uchar> isImportSuccessful(count, 255);
    cv::parallel_for_(cv::Range(0, static_cast<int>(count)),
                      GetLoopBody<T>(this, &useDatasetSubset, &values, &isImportSuccessful));
    const auto loaded = static_cast<std::size_t>(std::count(isImportSuccessful.begin(), isImportSuccessful.end(), 255));
    CHECK_EQ(loaded, count) << "some values of a field could not be loaded";
}

template <class T>
bool CachedDataset::write(std::size_t index, bool useDatasetSubset, const std::string& folder)
{
    if constexpr (std::is_same_v<T, field::Path>) {
        LOG(ERROR) << "the dataset folder is not written";
        return false;
    } else {
        // Resolved outside the try block, so an index out of range throws, whereas a failed read
        // or write returns false.
        const std::size_t globalIndex = globalIndexOf<T>(index, useDatasetSubset);
        // The name carries the global index, not the position, so frames exported from a subset
        // keep their numbers.
        const std::string filename =
            vendrill::getFilenameFromMask(T::filenamesMask(), globalIndex, folder.empty() ? datasetFolder() : folder);
        try {
            typename T::ValueType value = defaultFieldValue<typename T::ValueType>();
            // The index is already global, hence false. With subset 2, 5, 9, position 1 has become
            // 5; treating 5 as a position again would be out of range.
            get<T>(globalIndex, value, false);
            field::write<T>(filename, value);
        } catch (const std::exception& e) {
            LOG(WARNING) << "didn't write data to " << filename << ": " << e.what();
            return false;
        }
        return true;
    }
}

template <class T>
bool CachedDataset::writeAll(bool useDatasetSubset, const std::string& folder)
{
    const std::size_t count = valuesCount<T>(useDatasetSubset);
    // An empty subset has nothing to write and counts as success.
    if (count == 0)
        return true;
    std::atomic<std::size_t> failures{0};
    cv::parallel_for_(cv::Range(0, static_cast<int>(count)),
                      WriteLoopBody<T>(this, &useDatasetSubset, folder, &failures));
    return failures == 0;
}

void CachedDataset::importDataset(Dataset& dataset, unsigned int fieldsMask, bool useDatasetSubset)
{
    unsigned int imported = 0;
    // The unnamed pointer only carries the field type, so that the compiler can deduce `T`; it is
    // never read.
    const auto importGlobal = [&]<class T>(T*, typename T::ValueType& member) {
        if (fieldsMask & T::bit) {
            get<T>(member);
            imported |= T::bit;
        }
    };
    const auto importPerFrame = [&]<class T>(T*, std::vector<typename T::ValueType>& member) {
        if (fieldsMask & T::bit) {
            getAll<T>(member, useDatasetSubset);
            imported |= T::bit;
        }
    };
    importGlobal(static_cast<field::BgrCamera*>(nullptr), dataset.bgrCamera);
    importGlobal(static_cast<field::DepthCamera*>(nullptr), dataset.depthCamera);
    importGlobal(static_cast<field::Extrinsics_depth2bgr*>(nullptr), dataset.extrinsicsDepth2bgr);
    importPerFrame(static_cast<field::BgrImage*>(nullptr), dataset.bgrImages);
    // Both image fields fill the same member, so when both bits are set the images loaded here
    // replace those of `BgrImage`.
    importPerFrame(static_cast<field::OriginalBgrImage*>(nullptr), dataset.bgrImages);
    importPerFrame(static_cast<field::Depth16U*>(nullptr), dataset.depthImages16U);
    importPerFrame(static_cast<field::Depth32F*>(nullptr), dataset.depthImages32F);
    importPerFrame(static_cast<field::MaskObject_depthCam*>(nullptr), dataset.objectMasksDepthCam);
    importPerFrame(static_cast<field::MaskSupportPlane_depthCam*>(nullptr), dataset.supportPlaneMasksDepthCam);
    importPerFrame(static_cast<field::MaskObject_bgrCam*>(nullptr), dataset.objectMasksBgrCam);
    importPerFrame(static_cast<field::Pose_bgrCam2firstBgr*>(nullptr), dataset.bgrPoses);
    importGlobal(static_cast<field::PlaneCoeffs_bgrCam*>(nullptr), dataset.planeCoeffs);
    importGlobal(static_cast<field::BaseFace*>(nullptr), dataset.baseFace);
    importPerFrame(static_cast<field::AllDetectedFaces*>(nullptr), dataset.allDetectedFaces);
    importGlobal(static_cast<field::MiscellaneousDataField*>(nullptr), dataset.miscellaneousData);
    // The full mask is exempt because it includes bits for which `Dataset` has no member, so it
    // could never equal `imported`.
    if (fieldsMask != allFieldsMask && fieldsMask != imported) {
        LOG(ERROR) << "some requested fields were not imported";
        LOG(ERROR) << "requested: " << fieldsMask;
        LOG(ERROR) << " imported: " << imported;
    }
}

bool CachedDataset::exportDataset(unsigned int fieldsMask, bool useDatasetSubset, const std::string& folder)
{
    if (!folder.empty() && !vendrill::doesDirectoryExist(folder))
        vendrill::makeDirectory(folder);
    unsigned int exported = 0;
    unsigned int failed = 0;
    const auto exportField = [&]<class T>(T*) {
        if (!(fieldsMask & T::bit))
            return;
        // `writeAll` finishes one field before the next begins. That order matters for `Depth16U`
        // and `Depth32F`, which write to the same files.
        if (!writeAll<T>(useDatasetSubset, folder))
            failed |= T::bit;
        // Marks the field as handled even when some of its values failed; failures are kept in
        // their own mask.
        exported |= T::bit;
    };
// The folder path is left out because it has no file, and `write` refuses it.
#define VENDRILL_EXPORT_FIELD(name, V, perFrame, codec)                                                                \
    if constexpr (!std::is_same_v<field::name, field::Path>)                                                           \
        exportField(static_cast<field::name*>(nullptr));
    VENDRILL_DATASET_FIELDS(VENDRILL_EXPORT_FIELD)
#undef VENDRILL_EXPORT_FIELD
    if (fieldsMask != allFieldsMask && fieldsMask != exported) {
        LOG(ERROR) << "some requested fields were not exported";
        LOG(ERROR) << "requested: " << fieldsMask;
        LOG(ERROR) << " exported: " << exported;
    }
    if (failed != 0)
        LOG(ERROR) << "some values could not be written; fields: " << failed;
    bool subsetWritten = true;
    if (fieldsMask == allFieldsMask || useDatasetSubset)
        subsetWritten = writeDatasetSubsetGlobalIndices(folder);
    return failed == 0 && subsetWritten;
}

// The template bodies are visible only in this source file, so each field's versions have to be
// generated here for other files to link. A new entry in the field table gets them without further
// work.
#define VENDRILL_INSTANTIATE_FIELD(name, V, perFrame, codec)                                                           \
    template void CachedDataset::get<field::name>(std::size_t, V&, bool);                                              \
    template void CachedDataset::get<field::name>(V&);                                                                 \
    template void CachedDataset::getAll<field::name>(std::vector<V>&, bool);                                           \
    template bool CachedDataset::write<field::name>(std::size_t, bool, const std::string&);                            \
    template bool CachedDataset::writeAll<field::name>(bool, const std::string&);                                      \
    template void CachedDataset::release<field::name>(std::size_t, bool);
VENDRILL_DATASET_FIELDS(VENDRILL_INSTANTIATE_FIELD)
#undef VENDRILL_INSTANTIATE_FIELD

template void CachedDataset::set<field::Path>(std::size_t, const std::string&, bool);
// Kept out of the macro because the static assertion in `set` would stop compilation for any other
// field.
template void CachedDataset::set<field::Path>(const std::string&);
