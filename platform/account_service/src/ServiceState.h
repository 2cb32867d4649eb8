#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace plumora::account_service {

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
    std::chrono::seconds lifetime;
};

struct Selfie {
    std::string code;
    bool uploadPageVisited = false;
    bool hasPhoto = false;
};

/// Everything the service knows, behind one lock. Accounts and tokens live in owner-only JSON files of the data
/// folder, rewritten whole and atomically on every change; tokens are kept only as their SHA-256. Authorisation codes,
/// reset tokens and selfie records live in memory. User names are lower-case e-mail addresses.
class ServiceState {
public:
    static constexpr std::chrono::seconds accessTokenLifetime{3600};

    ServiceState(std::string folder, int passwordRounds);

    /// False when the account exists already.
    bool createAccount(const std::string& user, const std::string& password);
    /// Costs one slow hash also for an unknown user, so that timing tells nothing.
    bool checkPassword(const std::string& user, const std::string& password) const;
    void setPassword(const std::string& user, const std::string& password);
    bool hasAccount(const std::string& user) const;

    TokenPair issueTokens(const std::string& user);
    /// Rotates: the refresh token is spent and a new pair comes back.
    std::optional<TokenPair> renewTokens(const std::string& refreshToken);
    std::optional<std::string> userOfAccessToken(const std::string& accessToken) const;

    /// A code valid for ten minutes and one exchange, by the same client with the same redirect address.
    std::string issueCode(const std::string& user, const std::string& clientId, const std::string& redirectUri);
    std::optional<std::string> redeemCode(const std::string& code, const std::string& clientId,
                                          const std::string& redirectUri);

    /// A reset token valid for an hour, for an existing account only.
    std::optional<std::string> issueResetToken(const std::string& user);
    std::optional<std::string> redeemResetToken(const std::string& token);

    Selfie createSelfie(const std::string& user);
    /// Only the owner sees a record.
    std::optional<Selfie> selfie(const std::string& code, const std::string& user) const;
    /// False for an unknown code.
    bool markUploadPageVisited(const std::string& code);
    bool storePhoto(const std::string& code, const std::string& bytes);
    std::optional<std::string> photo(const std::string& code, const std::string& user) const;

private:
    using Clock = std::chrono::system_clock;

    struct AccessToken {
        std::string user;
        std::int64_t expires = 0; ///< Seconds since the epoch.
    };
    struct Grant {
        std::string user;
        std::string clientId;
        std::string redirectUri;
        Clock::time_point expires;
    };
    struct SelfieRecord {
        std::string owner;
        bool visited = false;
        std::optional<std::string> photoPath;
    };

    void loadAccounts();
    void loadTokens();
    void saveAccounts() const;
    void saveTokens();
    std::optional<std::string> storedHash(const std::string& user) const;

    std::string folder_;
    int passwordRounds_;
    std::string dummyHash_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> passwordHashes_;
    std::map<std::string, AccessToken> accessTokens_;  ///< By token hash.
    std::map<std::string, std::string> refreshTokens_; ///< Token hash to user.
    std::map<std::string, Grant> codes_;               ///< By code hash.
    std::map<std::string, Grant> resetTokens_;         ///< By token hash.
    std::map<std::string, SelfieRecord> selfies_;
};

} // namespace plumora::account_service
