/*
 * Unpacks a zip archive into a folder, then copies the contents of the unpacked top-level folders
 * into one model folder. unpackZip goes over the entries twice, first to check them and then to
 * write them; gatherAvatarFiles takes the resulting tree and drops its outermost folder level.
 * Both return an empty optional on success and a translated message at the first failure. What was
 * written before a failure stays on disk.
 */
#include "screens/AvatarArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <vector>

namespace plumora {
namespace {

struct ArchiveCloser {
    // Discarding closes the archive without writing anything back, which fits a handle opened
    // read-only.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Splits the name at '/' and refuses a part that is exactly "..": "a/../b" is refused, while
// "a..b/c" passes.
bool isSafeEntryName(const QString& name)
{
    // QDir counts a name starting with ':' as absolute (a resource path); joined to a folder it stays as it is.
    if (name.isEmpty() || QDir::isAbsolutePath(name) || name.startsWith('/') || name.contains('\\') ||
        name.contains(QChar(0)))
        return false;
    for (const QString& part : name.split('/', Qt::SkipEmptyParts))
        if (part == "..")
            return false;
    return true;
}

bool isLink(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return false;
    // For an entry made on Unix the upper 16 bits hold the file mode. A link with octal mode
    // 120777 leaves 120000 after the S_IFMT mask, which equals S_IFLNK.
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

bool copyRecursively(const QString& from, const QString& to)
{
    const QFileInfo source(from);
    // Tested before isDir(), which follows links and would answer for the link's target.
    if (source.isSymLink())
        return false;
    if (source.isDir()) {
        if (!QDir().mkpath(to))
            return false;
        for (const QString& name : QDir(from).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!copyRecursively(from + '/' + name, to + '/' + name))
                return false;
        return true;
    }
    // QFile::copy does not overwrite, so an existing target has to go first.
    QFile::remove(to);
    return QFile::copy(from, to);
}

} // namespace

ArchiveError unpackZip(const QString& archivePath, const QString& folder)
{
    int error = 0;
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(archivePath).constData(), ZIP_RDONLY, &error));
    if (!archive)
        return QObject::tr("The file is not a zip archive.");
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Every name is checked before the first byte is written.
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive.get(), zip_uint64_t(i), 0);
        if (!name || !isSafeEntryName(QString::fromUtf8(name)) || isLink(archive.get(), zip_uint64_t(i)))
            return QObject::tr("The archive holds an entry that points outside its folder: %1")
                .arg(QString::fromUtf8(name ? name : "?"));
    }
    if (!QDir().mkpath(folder))
        return QObject::tr("The folder %1 cannot be made.").arg(folder);
    for (zip_int64_t i = 0; i < count; ++i) {
        const QString name = QString::fromUtf8(zip_get_name(archive.get(), zip_uint64_t(i), 0));
        const QString target = QDir(folder).filePath(name);
        // A trailing slash marks a folder entry, which has no data to read.
        if (name.endsWith('/')) {
            if (!QDir().mkpath(target))
                return QObject::tr("The folder %1 cannot be made.").arg(target);
            continue;
        }
        // An archive may hold "a/b.txt" without an entry for "a/", so the parent folder is made
        // here as well.
        if (!QDir().mkpath(QFileInfo(target).path()))
            return QObject::tr("The folder of %1 cannot be made.").arg(target);
        std::unique_ptr<zip_file_t, EntryCloser> entry(zip_fopen_index(archive.get(), zip_uint64_t(i), 0));
        if (!entry)
            return QObject::tr("The entry %1 cannot be read.").arg(name);
        // QSaveFile writes to a temporary file that commit() renames, so a return in the middle of
        // an entry leaves no half-written target.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly))
            return QObject::tr("The file %1 cannot be written.").arg(target);
        std::vector<char> buffer(1 << 16);
        zip_int64_t read = 0;
        while ((read = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0)
            if (out.write(buffer.data(), read) != read)
                return QObject::tr("The file %1 cannot be written.").arg(target);
        // zip_fread gives 0 at the end of an entry and a negative number on an error, so the value
        // that ended the loop tells the two apart.
        if (read < 0 || !out.commit())
            return QObject::tr("The entry %1 is damaged.").arg(name);
    }
    return std::nullopt;
}

// An unpacked "anna/head.obj" becomes "head.obj" in the model folder. Several top-level folders
// are merged, and a file found in more than one is taken from the folder listed last.
ArchiveError gatherAvatarFiles(const QString& unpacked, const QString& model)
{
    if (!QDir().mkpath(model))
        return QObject::tr("The folder %1 cannot be made.").arg(model);
    const QDir top(unpacked);
    for (const QFileInfo& entry : top.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        if (!entry.isDir() || entry.isSymLink())
            return QObject::tr("The archive must hold the avatar's folder, not loose files such as %1.")
                .arg(entry.fileName());
        for (const QString& name :
             QDir(entry.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!copyRecursively(entry.filePath() + '/' + name, model + '/' + name))
                return QObject::tr("The file %1 cannot be copied.").arg(name);
    }
    return std::nullopt;
}

} // namespace plumora
