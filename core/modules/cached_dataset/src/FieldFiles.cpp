/*
 * Moves dataset field values between memory and their files. The templates `read<T>` and
 * `write<T>` at the end forward to `T::Codec`, and the codecs above them hold the format of a
 * value type, leaning on the helpers in the unnamed namespace. Encoded images and `StorageWriter`
 * text are built in memory first and reach the disk through `writeFileAtomically`, while the JSON,
 * volume and mesh codecs leave the writing to the functions they call. Failures surface as
 * exceptions or failed checks, except that unreadable miscellaneous data falls back to defaults.
 */
#include "cached_dataset/Fields.h"
#include "cached_dataset/MiscellaneousDataFile.h"

#include "base/Check.h"
#include "base/StoredRecords.h"
#include "base/Types.h"
#include "base/WholeFile.h"
#include "io/DatasetImporter.h"
#include "io/DatasetSideFiles.h"
#include "utils/ICCProfile.h"
#include "utils/depth.h"

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

using vendrill::MiscellaneousData;

// Keys are looked up one by one, so a missing key costs just its own value and leaves the others
// as read. Members without a key here, such as `extraPoint`, keep their default.
MiscellaneousData importMiscellaneousData(const std::string& path)
{
    const MiscellaneousData defaults = defaultFieldValue<MiscellaneousData>();
    MiscellaneousData data = defaults;
    vendrill::importFromJson(path, "useBaseFace", data.useBaseFace, defaults.useBaseFace);
    vendrill::importFromJson(path, "modelHeight", data.modelHeight, defaults.modelHeight);
    vendrill::importFromJson(path, "colorTemperatureScale", data.colorTemperatureScale, defaults.colorTemperatureScale);
    return data;
}

// The keys go into the file one after another and the first failure stops the chain, so a false
// result can leave earlier keys already updated.
bool exportMiscellaneousData(const std::string& path, const MiscellaneousData& data)
{
    return vendrill::exportToJson(path, "useBaseFace", data.useBaseFace) &&
           vendrill::exportToJson(path, "modelHeight", data.modelHeight) &&
           vendrill::exportToJson(path, "colorTemperatureScale", data.colorTemperatureScale);
}

namespace field {
namespace {

/// Opens a file storage, turning the exception OpenCV throws for some unreadable files into a closed one.
cv::FileStorage openStorage(const std::string& filename, int mode)
{
    // `cv::Exception` derives from `std::exception` and not from `std::runtime_error`, hence the
    // two handlers.
    try {
        return mode == cv::FileStorage::READ ? vendrill::openRecordForReading(filename)
                                             : cv::FileStorage(filename, mode);
    } catch (const cv::Exception& e) {
        LOG(ERROR) << "cannot parse " << filename << ": " << e.what();
    } catch (const std::runtime_error& e) {
        LOG(ERROR) << e.what();
    }
    // A default-constructed storage is closed, so callers have to test `isOpened()` before using
    // the result.
    return {};
}

// Accepts a sequence of exactly four integers in the order x, y, width, height. A missing node, a
// scalar or a list such as [1, 2, 3] gives the empty rectangle instead of an error.
cv::Rect readRect(const cv::FileNode& node)
{
    std::vector<int> values;
    if (node.isSeq())
        node >> values;
    return values.size() == 4 ? cv::Rect(values[0], values[1], values[2], values[3]) : cv::Rect();
}

// Emits the order that `readRect` expects. The colon in "[:" asks for the compact one-line form.
// Inside a map the key must have been written just before.
void writeRect(cv::FileStorage& fs, const cv::Rect& rect)
{
    fs << "[:" << rect.x << rect.y << rect.width << rect.height << "]";
}

/// Encodes in memory first, so that a failed write leaves any earlier file whole.
void writeImage(const std::string& filename, const cv::Mat& image)
{
    if (image.empty())
        throw std::runtime_error("empty image for " + filename);
    // The extension selects the encoder: "depth_00003.png" is encoded as ".png".
    const std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos)
        throw std::runtime_error("no image format in " + filename);
    std::vector<uchar> bytes;
    if (!cv::imencode(filename.substr(dot), image, bytes))
        throw std::runtime_error("cannot encode image " + filename);
    // The view does not own the pixels' encoded bytes, so `bytes` has to stay alive until this
    // call returns.
    vendrill::writeFileAtomically(filename,
                                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

/// A file storage in memory whose text `commit` puts in place of the file at once.
class StorageWriter {
public:
    // The parameter has been moved from by the time `fs` is built, so `this->filename` must be
    // used here and in the check. In memory mode the name just selects the output format by its
    // extension; no file is opened.
    explicit StorageWriter(std::string filename)
        : filename(std::move(filename)), fs(this->filename, cv::FileStorage::WRITE | cv::FileStorage::MEMORY)
    {
        CHECK(fs.isOpened()) << "cannot open the file: " << this->filename;
    }
    cv::FileStorage& storage() { return fs; }
    // Releasing closes the storage, so this comes last and once per writer. If an exception leaves
    // the scope earlier, the text is dropped and an existing file is untouched.
    void commit() { vendrill::writeFileAtomically(filename, fs.releaseAndGetString()); }

private:
    // Must stay declared before `fs`: members are initialised in declaration order and `fs` reads
    // this name.
    std::string filename;
    cv::FileStorage fs;
};

cv::Mat readImage(const std::string& filename)
{
    // The unchanged flag keeps the bit depth and channels of the file instead of converting to
    // 8-bit BGR.
    cv::Mat image = cv::imread(filename, cv::IMREAD_UNCHANGED, nullptr);
    if (image.empty()) {
        LOG(ERROR) << "cannot read image from " << filename;
        throw std::runtime_error("cannot read image from " + filename);
    }
    return image;
}

/// Where the mesh name of a texture pair ends.
std::size_t meshNameEnd(const std::string& filename)
{
    // For "out/m.obj:m.png" this is 9, the index of the colon. Without a colon it is `npos`, which
    // reading accepts and writing refuses.
    return filename.rfind(':');
}

} // namespace

// Has no `write`, which `field::write` detects at compile time; both directions end in a failed
// check.
struct PathCodec {
    static void read(const std::string&, std::string&) { CHECK(false) << "not implemented"; }
};

// Serves value types that bring their own `read` and const `write` taking a file name.
struct ObjectFileCodec {
    template <class V>
    static void read(const std::string& filename, V& value)
    {
        value.read(filename);
    }
    template <class V>
    static void write(const std::string& filename, const V& value)
    {
        value.write(filename);
    }
};

struct ImageCodec {
    static void read(const std::string& filename, cv::Mat& value) { value = readImage(filename); }
    static void write(const std::string& filename, const cv::Mat& value) { writeImage(filename, value); }
};

// Reads two layouts: a 16-bit single-channel image, or an 8-bit one of double width whose byte
// pairs make up the values. Writing does no packing and encodes the matrix as it stands.
struct Depth16Codec {
    static void read(const std::string& filename, cv::Mat& value)
    {
        const cv::Mat rawDepth = cv::imread(filename, cv::IMREAD_UNCHANGED, nullptr);
        CHECK(!rawDepth.empty()) << "cannot read depth from " << filename;
        if (rawDepth.type() == CV_16UC1) {
            value = rawDepth;
        } else if (rawDepth.type() == CV_8UC1) {
            // An odd width would leave a last byte without its partner.
            CHECK(rawDepth.cols % 2 == 0);
            // Neighbouring bytes of a row form one value, low byte first, as on this machine.
            cv::Mat depth(rawDepth.rows, rawDepth.cols / 2, CV_16UC1);
            // A 64-column byte image becomes 32 columns of depth. The bytes 232 and 3 give 232 + 3
            // * 256 = 1000.
            for (int row = 0; row < rawDepth.rows; ++row) {
                const uchar* bytes = rawDepth.ptr<uchar>(row);
                ushort* out = depth.ptr<ushort>(row);
                for (int col = 0; col < depth.cols; ++col)
                    out[col] = static_cast<ushort>(bytes[2 * col] | (bytes[2 * col + 1] << 8));
            }
            value = depth;
        } else {
            CHECK(false) << "Unknown depth format";
        }
    }
    static void write(const std::string& filename, const cv::Mat& value) { writeImage(filename, value); }
};

// Float depth in memory, 16-bit depth on disk. Reading goes through `Depth16Codec`, so both of its
// layouts work here too.
struct Depth32Codec {
    static void read(const std::string& filename, cv::Mat& value)
    {
        cv::Mat depth16;
        Depth16Codec::read(filename, depth16);
        value = depth2float(depth16);
    }
    static void write(const std::string& filename, const cv::Mat& value)
    {
        // Checked before the conversion, so that the error names the file.
        if (value.empty())
            throw std::runtime_error("empty depth for " + filename);
        writeImage(filename, depth2ushort(value));
    }
};

struct PlaneCodec {
    static void read(const std::string& filename, cv::Vec4f& value)
    {
        value = vendrill::readPlaneCoefficients(filename);
    }
    static void write(const std::string& filename, const cv::Vec4f& value)
    {
        StorageWriter writer(filename);
        // Stored as a 4x1 float matrix under "value"; the flag makes the matrix own a copy of the
        // coefficients.
        writer.storage() << "value" << cv::Mat(value, true);
        writer.commit();
    }
};

struct RectCodec {
    static void read(const std::string& filename, cv::Rect& value) { value = vendrill::readFirstRectangle(filename); }
    static void write(const std::string& filename, const cv::Rect& value)
    {
        StorageWriter writer(filename);
        writer.storage() << "value";
        writeRect(writer.storage(), value);
        writer.commit();
    }
};

struct FacesCodec {
    static void read(const std::string& filename, std::vector<DetectedFace>& value)
    {
        // Cleared first, so old faces never mix with the new ones, even if opening fails.
        value.clear();
        cv::FileStorage fs = openStorage(filename, cv::FileStorage::READ);
        CHECK(fs.isOpened()) << "cannot open " << filename;
        for (const cv::FileNode& node : fs["faces"]) {
            DetectedFace face;
            face.rect = readRect(node["rect"]);
            // Confidence and orientation are optional: without them a face gets 0 and whatever
            // orientation the empty string maps to.
            face.confidence = node["confidence"].empty() ? 0.0f : static_cast<float>(node["confidence"]);
            face.orientation = vendrill::string2deviceOrientation(
                node["orientation"].isString() ? static_cast<std::string>(node["orientation"]) : std::string());
            value.push_back(face);
        }
    }
    static void write(const std::string& filename, const std::vector<DetectedFace>& value)
    {
        StorageWriter writer(filename);
        cv::FileStorage& fs = writer.storage();
        // An empty list still writes the key with an empty sequence, which reads back as no faces.
        fs << "faces"
           << "[";
        for (const DetectedFace& face : value) {
            fs << "{:"
               << "rect";
            writeRect(fs, face.rect);
            fs << "confidence" << face.confidence << "orientation"
               << vendrill::deviceOrientation2string(face.orientation) << "}";
        }
        fs << "]";
        writer.commit();
    }
};

struct MiscellaneousCodec {
    static void read(const std::string& filename, MiscellaneousData& value)
    {
        value = importMiscellaneousData(filename);
    }
    static void write(const std::string& filename, const MiscellaneousData& value)
    {
        // The exporter reports failure by its result; callers of the codecs expect an exception.
        if (!exportMiscellaneousData(filename, value))
            throw std::runtime_error("cannot write " + filename);
    }
};

struct VolumeSizeCodec {
    static void read(const std::string& filename, cv::Vec3f& value)
    {
        value = vendrill::importVolumeSizeFromFilename(filename);
    }
    static void write(const std::string& filename, const cv::Vec3f& value)
    {
        if (!vendrill::exportVolumeSize(filename, value))
            throw std::runtime_error("cannot write " + filename);
    }
};

struct MeshCodec {
    static void read(const std::string& filename, vendrill::Mesh& value) { value.read(filename); }
    static void write(const std::string& filename, const vendrill::Mesh& value) { value.write(filename); }
};

// The file name joins two names with a colon, mesh first and texture second. Reading needs just
// the mesh part.
struct TexturedMeshCodec {
    static void read(const std::string& filename, vendrill::Mesh& value)
    {
        const std::size_t end = meshNameEnd(filename);
        value.readTexturedMesh(end == std::string::npos ? filename : filename.substr(0, end));
    }
    static void write(const std::string& filename, const vendrill::Mesh& value)
    {
        const std::size_t meshFilenameEndIndex = meshNameEnd(filename);
        CHECK(meshFilenameEndIndex != std::string::npos);
        // The texture part is a bare name, so the mesh's folder is put before it:
        // "out/m.obj:m.png" is saved as "out/m.obj" and "out/m.png".
        const std::size_t slash = filename.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : filename.substr(0, slash + 1);
        value.save(filename.substr(0, meshFilenameEndIndex), folder + filename.substr(meshFilenameEndIndex + 1), true,
                   false);
    }
};

template <class T>
void read(const std::string& filename, typename T::ValueType& value)
{
    T::Codec::read(filename, value);
}

template <class T>
void write(const std::string& filename, const typename T::ValueType& value)
{
    // The branch is chosen at compile time, so a field whose codec lacks `write` still compiles
    // and fails when it is written.
    if constexpr (requires { T::Codec::write(filename, value); })
        T::Codec::write(filename, value);
    else
        CHECK(false) << "not implemented";
}

// The template bodies live in this source file, so other files can link to them just for the
// fields instantiated here. The macro ignores `perFrame` and `codec`.
#define VENDRILL_INSTANTIATE_FIELD_FILES(name, V, perFrame, codec)                                                     \
    template void read<name>(const std::string&, V&);                                                                  \
    template void write<name>(const std::string&, const V&);
VENDRILL_DATASET_FIELDS(VENDRILL_INSTANTIATE_FIELD_FILES)
#undef VENDRILL_INSTANTIATE_FIELD_FILES

} // namespace field
