#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plumora::keychain {

/// $XDG_DATA_HOME/plumora/keychain, or ~/.local/share/plumora/keychain.
std::string standardFallbackFolder();

/// The user's protected store of secrets for one service name.
///
/// Secrets go to the desktop's keyring. Where no keyring runs (or without a Qt application object, which the keyring
/// client needs), they go to an owner-only file per key in an owner-only folder, written atomically. Reading looks
/// at the keyring first and then at the file, so a secret survives a keyring that comes and goes. Calls block until
/// the keyring answers and run on the thread of the Qt application object.
class Keychain {
public:
    /// The service name must be a plain file name.
    explicit Keychain(std::string service, std::string fallbackFolder = standardFallbackFolder());

    /// Keys must be plain file names. These throw `std::runtime_error` when neither store can be used.
    std::optional<std::string> read(const std::string& key) const;
    void write(const std::string& key, std::string_view secret);
    /// Removes the secret from both stores; a missing one is no error.
    void remove(const std::string& key);

    /// False once the keyring was found missing; the files then serve.
    bool usesKeyring() const { return keyringAvailable_; }

private:
    std::string filePath(const std::string& key) const;

    std::string service_;
    std::string folder_;
    mutable bool keyringAvailable_ = true;
};

} // namespace plumora::keychain
