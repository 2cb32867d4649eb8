#pragma once

#include <opencv2/core/persistence.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace vendrill {

/// Why OpenCV's parser must not see this record text, or nothing when it may. The parser loops for ever on a NUL
/// byte, and on a YAML document whose first key does not start in the first column; our writers produce neither.
std::optional<std::string> unparsableRecordText(std::string_view text);

/// Opens a stored YAML, JSON or XML record for reading, as OpenCV does, once `unparsableRecordText` has found nothing
/// against its text (inflated first when the name ends in ".gz"). A missing or unreadable file gives a closed storage;
/// a refused one throws `std::runtime_error` naming the file and the reason; a damaged one throws what OpenCV throws.
cv::FileStorage openRecordForReading(const std::string& path);

} // namespace vendrill
