/*
 * Obtains OAuth 2 tokens and holds the current credential. authorizationUrl() builds the page for
 * the browser, while exchangeCode(), signIn() and renew() each fill a form for one grant type and
 * hand it to requestToken(). That method posts the form, has the answer checked by tokenAnswer()
 * and stores a good credential before the completion runs. The credential is guarded by a mutex
 * and handed out as a copy.
 */
#include "network/OAuth2Client.h"

#include <settings/UrlPolicy.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace plumora {
namespace {

// Encoding both parts keeps the colon between them unambiguous: id "a:b" with secret "c" becomes
// "a%3Ab:c" before Base64.
QByteArray basicAuthorization(const QString& id, const QString& secret)
{
    // Both parts are form-encoded first, as the OAuth 2 client authentication asks.
    const QByteArray pair = QUrl::toPercentEncoding(id) + ':' + QUrl::toPercentEncoding(secret);
    return "Basic " + pair.toBase64();
}

/// When a token that lives `lifetime` seconds from `now` expires; nothing for a lifetime that is no count of seconds
/// or that ends past the whole seconds a JSON number holds exactly, which is how the credential is stored.
std::optional<std::int64_t> expiryTime(const QJsonValue& lifetime, std::int64_t now)
{
    constexpr double latest = 9007199254740992.0; // 2^53
    // A value that is not a number, such as the string "3600", gives -1 here and is refused below.
    const double seconds = lifetime.toDouble(-1);
    // The limit is moved to the other side by subtracting now, so the sum is computed only once it
    // is known to fit.
    if (!lifetime.isDouble() || !(seconds >= 0) || seconds > latest - static_cast<double>(now))
        return std::nullopt;
    // Fractions are cut off: 59.9 counts as 59. With now at 1700000000, a lifetime of 3600 gives
    // 1700003600.
    return now + static_cast<std::int64_t>(seconds);
}

// Turns a finished reply into a credential or an error. Only status 200 counts as success; a
// redirect is an error too, since requestToken() does not follow any.
Result<OAuthCredential> tokenAnswer(QNetworkReply& reply)
{
    // Without an HTTP answer, as when the connection fails, the attribute is missing and the
    // status becomes 0.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonObject body = QJsonDocument::fromJson(reply.readAll()).object();
    if (status != 200) {
        const QString error = body.value("error").toString();
        // The service's own error code is preferred, for example "invalid_grant"; Qt's description
        // stands in when the body has none.
        return NetworkError{error.isEmpty() ? reply.errorString() : error, status};
    }
    const QString access = body.value("access_token").toString();
    // The token is later sent with the Bearer scheme, so another or a missing type is refused. The
    // case is ignored: "bearer" passes.
    if (access.isEmpty() || body.value("token_type").toString().compare("Bearer", Qt::CaseInsensitive) != 0)
        return NetworkError{"The token answer is not usable", status};
    OAuthCredential credential{access.toStdString(), body.value("refresh_token").toString().toStdString(),
                               std::nullopt};
    // A token without a lifetime has no known expiry; a lifetime that is there must be one.
    const QJsonValue lifetime = body.value("expires_in");
    // Missing and null both mean that no lifetime was given. A negative or non-numeric one makes
    // the whole answer unusable, instead of passing for a token without expiry.
    if (!lifetime.isUndefined() && !lifetime.isNull()) {
        credential.expiresAt = expiryTime(lifetime, QDateTime::currentSecsSinceEpoch());
        if (!credential.expiresAt)
            return NetworkError{"The token answer is not usable", status};
    }
    return credential;
}

} // namespace

OAuth2Client::OAuth2Client(QString clientId, QString clientSecret, QUrl authorizeUrl, QUrl tokenUrl)
    : clientId_(std::move(clientId)), clientSecret_(std::move(clientSecret)), authorizeUrl_(std::move(authorizeUrl)),
      tokenUrl_(std::move(tokenUrl)), http_(std::make_unique<QNetworkAccessManager>())
{}

OAuth2Client::~OAuth2Client() = default;

// Builds the sign-in page address. The values are percent-encoded first, so that signs such as "+"
// or "&" in them keep their meaning; setQuery() replaces any query the configured address had.
QUrl OAuth2Client::authorizationUrl(const QString& redirectUri, const QString& state) const
{
    QUrl url = authorizeUrl_;
    QUrlQuery query;
    query.addQueryItem("response_type", "code");
    query.addQueryItem("client_id", QUrl::toPercentEncoding(clientId_));
    query.addQueryItem("redirect_uri", QUrl::toPercentEncoding(redirectUri));
    query.addQueryItem("state", QUrl::toPercentEncoding(state));
    url.setQuery(query);
    return url;
}

// The redirect address must be the one given to authorizationUrl(), because an OAuth 2 server
// compares the two.
void OAuth2Client::exchangeCode(const QString& code, const QString& redirectUri, Completion completion)
{
    QUrlQuery form;
    form.addQueryItem("grant_type", "authorization_code");
    form.addQueryItem("code", QUrl::toPercentEncoding(code));
    form.addQueryItem("redirect_uri", QUrl::toPercentEncoding(redirectUri));
    requestToken(form, true, std::move(completion));
}

void OAuth2Client::signIn(const QString& username, const QString& password, Completion completion)
{
    QUrlQuery form;
    form.addQueryItem("grant_type", "password");
    form.addQueryItem("username", QUrl::toPercentEncoding(username));
    form.addQueryItem("password", QUrl::toPercentEncoding(password));
    requestToken(form, true, std::move(completion));
}

// The new credential replaces the current one as a whole, including its refresh token.
void OAuth2Client::renew(const QString& refreshToken, Completion completion)
{
    QUrlQuery form;
    form.addQueryItem("grant_type", "refresh_token");
    form.addQueryItem("refresh_token", QUrl::toPercentEncoding(refreshToken));
    requestToken(form, true, std::move(completion));
}

// The common path of the three grants. On a refused address the completion runs before this method
// returns; otherwise it runs when the reply finishes.
void OAuth2Client::requestToken(QUrlQuery form, bool keepCredential, Completion completion)
{
    // Checked before anything is built, since the request carries the client secret and possibly a
    // password.
    if (!isPermittedWebAddress(tokenUrl_)) {
        completion(NetworkError{"The token address is not a secure web address"});
        return;
    }
    QNetworkRequest request(tokenUrl_);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    request.setRawHeader("Authorization", basicAuthorization(clientId_, clientSecret_));
    request.setRawHeader("Accept", "application/json");
    // Redirects are not followed, so the form and the Authorization header go to the configured
    // address only.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = http_->post(request, form.toString(QUrl::FullyEncoded).toUtf8());
    // The reply is both sender and context, and it belongs to http_. It goes away with the client,
    // and with it this handler that uses the client.
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [this, reply, keepCredential, completion = std::move(completion)] {
                         reply->deleteLater();
                         Result<OAuthCredential> result = tokenAnswer(*reply);
                         // Stored before the completion runs, so a caller that repeats a request
                         // from there already reads the new token.
                         if (result.ok() && keepCredential)
                             setCredential(result.value());
                         completion(std::move(result));
                     });
}

// Returns a copy made under the lock, so the caller can read its fields while another thread sets
// a new credential.
OAuthCredential OAuth2Client::credential() const
{
    const std::lock_guard lock(credentialMutex_);
    return credential_;
}

void OAuth2Client::setCredential(OAuthCredential credential)
{
    const std::lock_guard lock(credentialMutex_);
    credential_ = std::move(credential);
}

} // namespace plumora
