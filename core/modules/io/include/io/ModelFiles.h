#pragma once

// What every model file format shares: the attribute lists and the small file helpers.
//
// Readers and writers take each attribute by pointer; a null pointer means the attribute is neither read nor
// written. In PLY, OBJ and VRML files the v held in memory is 1 - v of the file, in both directions, so that v
// grows downwards like image rows.
//
// Failures: a reader returns false when its file cannot be read (the reason is logged) and throws
// `std::runtime_error` (or a `vendrill::CheckFailure` or `cv::Exception` for refused preconditions) when the
// content is malformed. A writer composes its whole file in memory and writes it atomically; it throws when the
// file cannot be written, so a failed write never leaves a half-written file.

#include "base/Types.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <iosfwd>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vendrill {

using Faces = std::vector<std::vector<size_t>>;          ///< 0-based vertex indices, any corner count
using UvMapping = std::vector<std::vector<cv::Point2d>>; ///< per face, one texture point per corner
using VertexColors = std::vector<cv::Vec4b>;             ///< red, green, blue, alpha

/// Position of the first text in [first, last) equal to `value`, or -1.
template <typename Iterator>
int indexOf(const std::string& value, Iterator first, Iterator last)
{
    for (int index = 0; first != last; ++first, ++index)
        if (*first == value)
            return index;
    return -1;
}

} // namespace vendrill

/// The folder of a model path, always ending in "/": "models/" for "models/head.ply", "./" for a bare file name.
std::string getBasePath(const std::string& path);

/// Loads the image `textureName` from the model's folder into `texture` (empty when unreadable) and gives its
/// full path. A name that would leave the model's folder is refused with `std::runtime_error`.
void loadTexture(const std::string& modelPath, const std::string& textureName, cv::Mat* texture,
                 std::string* texturePath);

/// The numbers of a text cut at `delimiter`, read like strtof (0 for a field that starts with no number); the walk
/// stops at the first empty field.
void string2floats(const std::string& text, std::vector<float>& values, char delimiter);

/// Removes trailing characters that are neither ASCII letters nor digits.
void cleanLine(std::string& line);

/// Reads lines until one does not start (after trimming) with `prefix`; false at the end of the stream.
/// A trailing carriage return is dropped from the line.
bool readNextNonCommentedLine(std::istream& file, std::string& line, const std::string& prefix);

/// Deciphers what remains of `file` under the current key of the key manager and writes the plain bytes to
/// `stream`, which the caller rewinds. Throws when the bytes do not decipher.
void decryptIfstream(std::istream& file, std::iostream& stream);

/// Writes the composed text to `path` atomically, enciphered as a whole under the current key when asked.
void saveStreamToFile(const std::ostringstream& text, const std::string& path, bool needEncryption);

/// The maker line that every written model file carries.
std::string getLabel();
