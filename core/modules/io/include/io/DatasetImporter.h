#pragma once

// Names and indices of the per-frame files of a scanning dataset folder.

#include <cstddef>
#include <string>
#include <vector>

namespace vendrill {

/// `folder` + "/" + `mask` printed with `index`. A mask holds at most one integer conversion ("%05d": five digits at
/// least, more when the index needs them) besides "%%"; a mask without one is a fixed name. Throws `cv::Exception`
/// for an empty mask or folder, for any other conversion, and for a name that would not fit 511 characters.
std::string getFilenameFromMask(const std::string& mask, std::size_t index, const std::string& folder);

/// The index that `filename` (a bare name) carries where `mask` holds its conversion, or -1 when the text before the
/// conversion differs or no digits stand there. Only the part up to and including the digits has to match, so
/// "pose_00007.xml.bak" yields 7 for "pose_%05d.xml".
long long indexFromFilename(const std::string& mask, const std::string& filename);

/// The whitespace-separated indices of "testImages.txt" in `datasetFolder`, in file order: negative values are
/// skipped and reading stops at the first word that is no integer. Without the file, the indices that the names of
/// the folder's files carry for `mask`, in name order. Throws when the file exists but cannot be read.
std::vector<int> importTestIndices(const std::string& datasetFolder, const std::string& mask);

/// The indices that the names of the folder's files carry for `mask`, in name order.
std::vector<int> importAllTestIndices(const std::string& datasetFolder, const std::string& mask);

} // namespace vendrill
