#pragma once

#include "network/Result.h"

#include <settings/CredentialStore.h>

#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <memory>
#include <mutex>

class QNetworkAccessManager;

namespace plumora {

/// One OAuth 2 client of the web service: its id and secret, its credential, and the token requests it makes.
/// Token requests authenticate with HTTP Basic. The credential may be read from any thread while a renewal replaces
/// it; requests are made and answered on the main thread.
class OAuth2Client {
public:
    using Completion = std::function<void(Result<OAuthCredential>)>;

    OAuth2Client(QString clientId, QString clientSecret, QUrl authorizeUrl, QUrl tokenUrl);
    ~OAuth2Client();

    const QString& clientId() const { return clientId_; }

    /// The page that signs the user in and returns to `redirectUri` with a code and `state`.
    QUrl authorizationUrl(const QString& redirectUri, const QString& state) const;

    void exchangeCode(const QString& code, const QString& redirectUri, Completion completion);
    void signIn(const QString& username, const QString& password, Completion completion);
    /// Replaces the tokens of this client's credential on success.
    void renew(const QString& refreshToken, Completion completion);

    OAuthCredential credential() const;
    void setCredential(OAuthCredential credential);

private:
    void requestToken(QUrlQuery form, bool keepCredential, Completion completion);

    QString clientId_;
    QString clientSecret_;
    QUrl authorizeUrl_;
    QUrl tokenUrl_;
    mutable std::mutex credentialMutex_;
    OAuthCredential credential_;
    std::unique_ptr<QNetworkAccessManager> http_; ///< Last, so that its replies end before the credential.
};

} // namespace plumora
