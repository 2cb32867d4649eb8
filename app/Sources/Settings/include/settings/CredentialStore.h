#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumora {
namespace defaults {
class UserDefaults;
}

/// The signed-in user's OAuth 2 tokens.
struct OAuthCredential {
    std::string accessToken;
    std::string refreshToken;
    std::optional<std::int64_t> expiresAt; ///< Seconds since the epoch.

    /// A credential without an expiry time counts as expired.
    bool isExpired(std::int64_t now) const { return !expiresAt || *expiresAt <= now; }

    /// A JSON object; `fromArchive` gives nothing for any other content.
    std::string archive() const;
    static std::optional<OAuthCredential> fromArchive(const std::string& bytes);
};

/// The one stored credential, under "vendrill_client_auth_credential" in the user's keychain (never in plain
/// settings). An entry of that name in the legacy settings suite is read only when the keychain holds none, and then
/// moved into the keychain. Main thread only.
class CredentialStore {
public:
    static constexpr const char* key = "vendrill_client_auth_credential";

    static std::optional<OAuthCredential> load();
    static void save(const OAuthCredential& credential);
    /// Deletes the credential everywhere and tells the removal listener.
    static void remove();

    /// Where a credential of an older version may lie; none by default.
    static void setLegacyDefaults(std::shared_ptr<defaults::UserDefaults> suite);
    /// Runs after every `remove`, so that a client holding the tokens in memory drops them too.
    static void setRemovalListener(std::function<void()> listener);
};

} // namespace plumora
