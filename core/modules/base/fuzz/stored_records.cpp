// Feeds arbitrary bytes to the opening of a stored YAML, JSON or XML record, as a file of that kind (the first byte
// chooses which), and walks whatever it holds: the check in front of the parser must keep out every text on which
// the parser would loop or fall over.

#include "base/Check.h"
#include "base/StoredRecords.h"
#include "test_support/FuzzerLogs.h"

#include <opencv2/core/persistence.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

void walk(const cv::FileNode& node, int depth)
{
    if (depth > 64)
        return;
    if (node.isMap() || node.isSeq()) {
        for (const cv::FileNode& child : node)
            walk(child, depth + 1);
    } else if (node.isString()) {
        (void)node.string();
    } else if (node.isReal() || node.isInt()) {
        (void)node.real();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const extensions[] = {".yml", ".json", ".xml"};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("plumora-record-fuzz-" + std::to_string(::getpid()) + extensions[data[0] % 3]))
                                 .string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    try {
        cv::FileStorage record = vendrill::openRecordForReading(path);
        if (record.isOpened())
            walk(record.root(), 0);
    } catch (const std::exception&) {
        // a refused or damaged record is an error the caller reports
    }
    std::filesystem::remove(path);
    return 0;
}
