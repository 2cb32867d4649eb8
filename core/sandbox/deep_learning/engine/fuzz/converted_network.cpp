// Feeds arbitrary bytes to the converted-network reader, packed or plain as the first byte says, and to the layer
// dump readers of the converter.

#include "engine/NetFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

void readDump(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    if (!file)
        return;
    vendrill::conv_params params{};
    if (vendrill::read_conv_params(file, params)) {
        int64_t shapes[4 * 4] = {};
        float* blobs[4] = {};
        vendrill::read_blob_array(file, shapes, blobs, 4);
        for (float* blob : blobs)
            std::free(blob);
    }
    std::fclose(file);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    if (data[0] == 'd') {
        readDump(data + 1, size - 1);
        return 0;
    }
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    vendrill::fvec<vendrill::net_layer> layers;
    try {
        vendrill::read_net(in, layers, nullptr, data[0] & 1);
    } catch (const std::runtime_error&) {
        if (layers.size != 0)
            __builtin_trap(); // a refused file leaves the layers as they were
    }
    return 0;
}
