#pragma once
// Unpacking an avatar archive made elsewhere. Every entry is checked before anything is written: an absolute
// name, a ".." component or a link refuses the whole archive, so nothing can land outside the target folder.

#include <QString>

#include <optional>

namespace plumora {

/// Why an import failed; empty on success.
using ArchiveError = std::optional<QString>;

/// Unpacks the zip into `folder` (made when missing), overwriting files there.
ArchiveError unpackZip(const QString& archive, const QString& folder);

/// Copies the content of every top-level folder of `unpacked` flat into `model`, which is made when missing. A
/// top-level entry that is a plain file fails the import.
ArchiveError gatherAvatarFiles(const QString& unpacked, const QString& model);

} // namespace plumora
