// Feeds arbitrary bytes to the network file reader. A file it accepts must survive being written and read again.

#include "dnn/Net.h"

#include "base/Check.h"
#include "test_support/FuzzerLogs.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    vendrill::Net net;
    if (!net.read(reinterpret_cast<const char*>(data), size))
        return 0;
    const std::string written = net.serialize(0);
    vendrill::Net again;
    if (!again.read(written.data(), written.size()) || again.serialize(0) != written)
        __builtin_trap();
    return 0;
}
