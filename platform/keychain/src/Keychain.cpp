/*
 * Stores each secret either in the desktop keyring, through QtKeychain jobs run to completion in a
 * local event loop, or in a file at folder/service/key. Each operation first builds the file path,
 * which also checks the key, and then tries the keyring if it is still marked available and the
 * calling thread may use it. A keyring error clears that mark for the rest of the object's life,
 * and later calls go straight to the files.
 */
#include "keychain/Keychain.h"

#include <base/UserFolders.h>
#include <base/WholeFile.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <qt6keychain/keychain.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace plumora::keychain {
namespace {

/// A keyring that does not answer in this time counts as missing.
constexpr std::chrono::seconds keyringTimeout{5};

void requirePlainName(const std::string& name, const char* what)
{
    // Names become path components: ".." or a slash would lead out of the folder, "." would name
    // the folder itself, and a NUL would cut the path short in system calls.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
        throw std::runtime_error(std::string("Not a plain ") + what + ": " + name);
}

bool keyringUsableHere()
{
    // A false result here does not mark the keyring as missing, so the same object can use it
    // later from the right thread.
    const QCoreApplication* application = QCoreApplication::instance();
    return application != nullptr && application->thread() == QThread::currentThread();
}

/// Runs one keyring job to its end; true when the keyring itself answered (found or not).
bool runJob(QKeychain::Job& job)
{
    // The job lives on the caller's stack, so it must not delete itself when finished.
    job.setAutoDelete(false);
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(keyringTimeout, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    switch (job.error()) {
    case QKeychain::NoError:
    // An absent entry is a valid answer; treating it as a failure would switch to the files at the
    // first unknown key.
    case QKeychain::EntryNotFound: return true;
    default: return false;
    }
}

} // namespace

std::string standardFallbackFolder()
{
    return vendrill::userFolder("XDG_DATA_HOME", ".local/share", "a folder for the keychain") + "/plumora/keychain";
}

Keychain::Keychain(std::string service, std::string fallbackFolder)
    : service_(std::move(service)), folder_(std::move(fallbackFolder))
{
    // Checks the member, because the parameter has already been moved from.
    requirePlainName(service_, "service name");
}

std::string Keychain::filePath(const std::string& key) const
{
    requirePlainName(key, "key");
    return folder_ + '/' + service_ + '/' + key;
}

std::optional<std::string> Keychain::read(const std::string& key) const
{
    // Built before the keyring is asked, so a bad key throws whichever store would serve.
    const std::string path = filePath(key);
    if (keyringAvailable_ && keyringUsableHere()) {
        QKeychain::ReadPasswordJob job(QString::fromStdString(service_));
        job.setKey(QString::fromStdString(key));
        if (runJob(job)) {
            // When the entry is not found, control falls through to the file, and the keyring
            // stays in use.
            if (job.error() == QKeychain::NoError) {
                const QByteArray bytes = job.binaryData();
                // The explicit size keeps NUL bytes inside the secret.
                return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            }
        } else {
            keyringAvailable_ = false;
        }
    }
    return vendrill::tryReadFile(path);
}

void Keychain::write(const std::string& key, std::string_view secret)
{
    const std::string path = filePath(key);
    if (keyringAvailable_ && keyringUsableHere()) {
        QKeychain::WritePasswordJob job(QString::fromStdString(service_));
        job.setKey(QString::fromStdString(key));
        job.setBinaryData(QByteArray(secret.data(), static_cast<qsizetype>(secret.size())));
        if (runJob(job)) {
            // A file left from a time without keyring would hold an outdated secret, which `read`
            // would return once the keyring was gone. It goes only after the keyring has taken the
            // new one.
            std::filesystem::remove(path);
            return;
        }
        keyringAvailable_ = false;
    }
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(path).parent_path();
    fs::create_directories(folder);
    // Covers the fallback folder itself and the service's folder in it. Replacing the mode also
    // tightens folders that already existed, and it happens before the secret is written.
    for (const fs::path& owned : {folder.parent_path(), folder})
        fs::permissions(owned, fs::perms::owner_all, fs::perm_options::replace);
    vendrill::writeFileAtomically(path, secret, vendrill::FileAccess::ownerOnly);
}

void Keychain::remove(const std::string& key)
{
    const std::string path = filePath(key);
    if (keyringAvailable_ && keyringUsableHere()) {
        QKeychain::DeletePasswordJob job(QString::fromStdString(service_));
        job.setKey(QString::fromStdString(key));
        if (!runJob(job))
            keyringAvailable_ = false;
    }
    std::error_code error;
    // `remove` returns false without an error for a missing file, so only a real failure throws.
    if (!std::filesystem::remove(path, error) && error)
        throw std::runtime_error("Cannot remove " + path + ": " + error.message());
}

} // namespace plumora::keychain
