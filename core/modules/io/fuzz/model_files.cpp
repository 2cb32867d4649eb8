// Feeds arbitrary bytes to every model file reader. The first byte chooses the reader.

#include "io/GltfReader.h"
#include "io/ObjFiles.h"
#include "io/PlyFiles.h"
#include "io/SmdFiles.h"
#include "io/StlFiles.h"
#include "io/Strands.h"
#include "io/TextData.h"
#include "io/VrmlFiles.h"

#include "base/Check.h"
#include "test_support/FuzzerLogs.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>

namespace {

/// A file of the bytes, for the readers that take a path.
std::string fileOf(std::string_view bytes, const char* extension)
{
    // The process id keeps fuzzing processes that run side by side from overwriting each other's
    // file. Within one process, each input reuses the same file per extension.
    const std::string path = "/tmp/model-fuzz-" + std::to_string(getpid()) + extension;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path. Opening truncates, so a short input keeps no tail of a longer one.
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    return path;
}

void readAll(std::uint8_t choice, std::string_view bytes)
{
    std::vector<cv::Point3f> vertices, normals;
    vendrill::Faces faces;
    vendrill::UvMapping uv;
    // The remainder maps any byte to a case: 13 gives 4, the STL reader. Changing the divisor
    // sends saved inputs to other readers.
    switch (choice % 9) {
    case 0: {
        // The braces matter: with parentheses this line would declare a function instead of a
        // stream.
        std::istringstream stream{std::string(bytes)};
        vendrill::VertexColors colors;
        std::vector<float> weights;
        std::vector<int> materials;
        quillet::loadModelFromBinPLY(stream, &vertices, &normals, &faces, &uv, nullptr, nullptr, &colors, &weights,
                                     nullptr, &materials);
        break;
    }
    case 1: {
        std::istringstream stream{std::string(bytes)};
        std::vector<float> flat, flatNormals, flatUv;
        quillet::loadModelFromBinPLYinFloat(stream, &flat, &flatNormals, &faces, &flatUv, nullptr, nullptr);
        break;
    }
    case 2:
        quillet::loadModelFromOBJ(fileOf(bytes, ".obj"), &vertices, &normals, &faces, &uv, nullptr, nullptr, nullptr);
        break;
    case 3: quillet::loadModelFromVRML(fileOf(bytes, ".wrl"), &vertices, &faces, &uv, nullptr, nullptr, nullptr); break;
    case 4: quillet::loadModelFromBinSTL(fileOf(bytes, ".stl"), &vertices, &normals, &faces); break;
    case 5: {
        vendrill::MaterialData material;
        vendrill::BonesData bones;
        quillet::loadModelFromSMD(fileOf(bytes, ".smd"), &vertices, &normals, &faces, &uv, &material, &bones, nullptr);
        break;
    }
    case 6: {
        quillet::Strands strands;
        quillet::loadStrands(fileOf(bytes, ".strands"), &strands);
        break;
    }
    case 7: {
        std::istringstream stream{std::string(bytes)};
        loadFloatMatFromStream(stream, 3, 3);
        break;
    }
    case 8: {
        // The document and its buffer share the bytes: the text up to the first NUL, then the buffer.
        const size_t split = std::min(bytes.find('\0'), bytes.size());
        std::istringstream document{std::string(bytes.substr(0, split))};
        // For the five bytes "ab", NUL, "cd", `split` is 2 and the buffer is "cd". Without a NUL,
        // `split` is the size, and the clamp stops `substr` from throwing, which leaves an empty
        // buffer.
        std::istringstream buffer{std::string(bytes.substr(std::min(split + 1, bytes.size())))};
        std::map<std::string, std::istream*> streams = {{"model.gltf", &document}, {"buffer.bin", &buffer}};
        vendrill::GltfReader reader("model.gltf", streams);
        std::vector<float> flat, flatUv;
        std::vector<std::vector<float>> shapes;
        vendrill::BonesData bones;
        std::vector<vendrill::BoneAnimation> boneAnimations;
        std::vector<vendrill::Node> nodes;
        std::vector<vendrill::Animation> animations;
        reader.GetMesh(&flat, &faces, &flatUv, nullptr, &shapes, &bones, &boneAnimations, &nodes, &animations);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    // Without a byte there is no choice to read, and `size - 1` below would wrap round.
    if (size == 0)
        return 0;
    // Readers may reject malformed input by throwing, `cv::Exception` included, so that counts as
    // a normal outcome. Crashes and sanitizer reports still reach the fuzzer.
    try {
        readAll(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const std::exception&) {
    }
    return 0;
}
