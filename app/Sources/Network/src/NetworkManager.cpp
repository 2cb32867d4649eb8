/*
 * Signs the user in to the service and sends the app's requests with the resulting credential. One
 * process-wide state is shared by the static methods, and with() has to fill it first, because the
 * API client and the HTTP session are built there. Sign-in runs either with a user name and
 * password, or through the browser: authorizeViaSite() opens the page, acceptCallback() checks the
 * returning link and yields its code, and authorize() trades that code for a credential. Both ways
 * end in CredentialStore, from which with() restores the credential at the next start.
 */
#include "network/NetworkManager.h"

#include "network/Browser.h"
#include "network/OAuth2Client.h"

#include <settings/CredentialStore.h>
#include <settings/SettingsManager.h>
#include <settings/UrlPolicy.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <array>
#include <iostream>

namespace plumora {
namespace {

// The API client is shared with the session's interceptor, so a credential set here is the one
// later requests carry. The login client is made on first use. pendingState holds a value only
// while a browser sign-in waits for its callback.
struct State {
    std::shared_ptr<OAuth2Client> loginClient;
    std::shared_ptr<OAuth2Client> apiClient;
    std::shared_ptr<HttpSession> session;
    std::optional<QString> pendingState;
    BrowserOpener openBrowser = openInBrowser;
};

State& state()
{
    static State instance;
    return instance;
}

// Ends a non-empty address with one slash so that a relative path can be appended: "host/api" plus
// "me/" gives "host/api/me/", not "host/apime/". An empty address stays empty, as a slash would
// turn it into a root path.
QString base(const std::string& address)
{
    QString text = QString::fromStdString(address);
    if (!text.isEmpty() && !text.endsWith('/'))
        text += '/';
    return text;
}

QUrl apiAddress(const QString& path)
{
    return QUrl(base(SettingsManager::serviceSettings().apiBaseAddress) + path);
}

QUrl accountsAddress(const QString& path)
{
    return QUrl(base(SettingsManager::serviceSettings().accountsBaseAddress) + path);
}

// Builds the browser sign-in client on first use and keeps it until with() resets it, so changed
// settings take effect only after that.
OAuth2Client& loginClient()
{
    auto& client = state().loginClient;
    if (!client) {
        const ServiceSettings settings = SettingsManager::serviceSettings();
        // Id and secret are chosen as a pair: a login id brings its own secret, even an empty one,
        // and is never combined with the API client's secret.
        const bool ownId = !settings.loginClientId.empty();
        client = std::make_shared<OAuth2Client>(
            QString::fromStdString(ownId ? settings.loginClientId : settings.apiClientId),
            QString::fromStdString(ownId ? settings.loginClientSecret : settings.apiClientSecret),
            accountsAddress("o/authorize/"), apiAddress("o/token/"));
    }
    return *client;
}

QString randomState()
{
    // Eight 32-bit words are 32 bytes, which Base64 turns into 44 characters, 43 once the padding
    // sign is left out. The URL alphabet needs no percent-encoding, so the text comes back in the
    // callback unchanged.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words.data()), sizeof(words))
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Copies the stored tokens into the API client and leaves it as it is when nothing is stored. The
// API client must exist: with() creates it just before the call, and authorize() tests for it.
void restoreCredential()
{
    if (const auto stored = CredentialStore::load()) {
        OAuthCredential credential = state().apiClient->credential();
        credential.accessToken = stored->accessToken;
        credential.expiresAt = stored->expiresAt;
        credential.refreshToken = stored->refreshToken;
        state().apiClient->setCredential(std::move(credential));
    }
}

/// Signs the user out when the service refused a stored credential even after renewal.
void applyUnauthorizedRule(const HttpResponse& response)
{
    // A 401 with nothing stored, such as one met before any sign-in, does not log out.
    if (response.status == 401 && CredentialStore::load())
        SettingsManager::logout();
}

// Sends a request and turns the answer into a Record through its static decode(). The completion
// gets either the record or one NetworkError. It needs the session from with(); without one
// nothing is sent and the completion is not called.
template <class Record>
void requestRecord(const QByteArray& method, const QUrl& url, NetworkManager::Handler<Record> completion)
{
    // The local copy of the pointer keeps the session alive through the call even if with()
    // replaces the shared one.
    const auto session = state().session;
    if (!session)
        return;
    session->send(method, url, [completion = std::move(completion)](HttpResponse response) {
        // Runs before the completion, so the caller's handler already sees the state after a
        // logout.
        applyUnauthorizedRule(response);
        // The transport or status error comes first, as an error body would not decode as a
        // record. The service's own "error" text goes along with it; a body that is not JSON gives
        // an empty text here.
        if (!response.error.isEmpty())
            return completion(NetworkError{response.error, response.status,
                                           QJsonDocument::fromJson(response.body).object().value("error").toString()});
        if (auto record = Record::decode(response.body))
            return completion(std::move(*record));
        completion(NetworkError{"The answer could not be read", response.status});
    });
}

// Builds an accounts page address that carries the email under the given query item. An empty
// email gives the page without a query.
QUrl pageWithEmail(const QString& path, const char* item, const QString& email)
{
    QUrl url = accountsAddress(path);
    if (!email.isEmpty()) {
        QUrlQuery query;
        // The email is encoded beforehand because QUrlQuery leaves a plus sign as it is, and many
        // servers read that as a space. "a+b" is therefore sent as "a%2Bb".
        query.addQueryItem(item, QString::fromLatin1(QUrl::toPercentEncoding(email)));
        url.setQuery(query);
    }
    // Should the query make the address invalid, the plain page is still returned.
    return url.isValid() ? url : accountsAddress(path);
}

} // namespace

std::optional<ResponseMe> ResponseMe::decode(const QByteArray& json)
{
    // Unreadable JSON, or JSON that is not an object, ends up as an empty object and so fails the
    // field check below.
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    if (!object.value("username").isString())
        return std::nullopt;
    return ResponseMe{object.value("username").toString()};
}

// Accepts an answer only when all five fields are there with the right type. A visited flag sent
// as 1 or "true" is refused rather than converted.
std::optional<ResponseSelfie> ResponseSelfie::decode(const QByteArray& json)
{
    const QJsonObject object = QJsonDocument::fromJson(json).object();
    for (const char* key : {"code", "file_url", "upload_page_url", "url"})
        if (!object.value(key).isString())
            return std::nullopt;
    if (!object.value("upload_page_visited").isBool())
        return std::nullopt;
    // The values follow the field order of the struct. Four of them are strings, so swapping two
    // would still compile.
    return ResponseSelfie{object.value("code").toString(), object.value("file_url").toString(),
                          object.value("upload_page_url").toString(), object.value("url").toString(),
                          object.value("upload_page_visited").toBool()};
}

// Sets up the clients and the session from the current settings; calling it again replaces them.
// The API client has to be in place before restoreCredential(), which writes into it, and before
// the interceptor, which shares it.
void NetworkManager::with(const QString& consumerKey, const QString& consumerSecret)
{
    State& s = state();
    s.apiClient = std::make_shared<OAuth2Client>(consumerKey, consumerSecret, accountsAddress("o/authorize/"),
                                                 apiAddress("o/token/"));
    s.loginClient.reset(); // the addresses may have changed with the settings
    restoreCredential();
    // apiAddress("") is the bare API base. The interceptor compares request addresses with its
    // origin to decide which of them may carry the token.
    s.session = std::make_shared<HttpSession>(std::make_shared<OAuth2RequestInterceptor>(s.apiClient, apiAddress("")));
    // Removing the stored credential also empties the copies in memory. The listener looks the
    // clients up when it runs, so it reaches those of a later with() call too.
    CredentialStore::setRemovalListener([] {
        if (state().apiClient)
            state().apiClient->setCredential({});
        if (state().loginClient)
            state().loginClient->setCredential({});
    });
}

// Starts the browser sign-in. A true result means only that the page was opened; the sign-in
// itself continues with acceptCallback(). Starting again replaces the pending state, so a callback
// from the earlier page no longer matches.
void NetworkManager::authorizeViaSite(Handler<bool> completion)
{
    OAuth2Client& client = loginClient();
    const QString stateText = randomState();
    const QUrl page = client.authorizationUrl(callbackAddress, stateText);
    if (!isPermittedWebAddress(page)) {
        completion(NetworkError{"The sign-in page is not a secure web address"});
        return;
    }
    // The sign-in stays pending without a browser: the user may open the page by hand.
    state().pendingState = stateText;
    // When no browser took the page, the error text is made from its address by copyForBrowser(),
    // and the pending state is kept.
    state().openBrowser(page, [page, completion = std::move(completion)](bool opened) {
        if (!opened)
            return completion(NetworkError{copyForBrowser(page)});
        completion(true);
    });
}

// Returns the authorization code of a callback link, or nothing unless the scheme, host, path and
// state all match the pending sign-in.
std::optional<QString> NetworkManager::acceptCallback(const QUrl& url)
{
    auto& pending = state().pendingState;
    const QUrlQuery query(url);
    const QString code = query.queryItemValue("code", QUrl::FullyDecoded);
    // The test for a pending sign-in stands first because the last comparison dereferences it. A
    // link that fails leaves the sign-in pending, so a stray link cannot cancel it.
    if (!pending || url.scheme() != "plumoraapp" || url.host() != "oauth" ||
        (url.path() != "/" && !url.path().isEmpty()) || code.isEmpty() ||
        query.queryItemValue("state", QUrl::FullyDecoded) != *pending)
        return std::nullopt;
    // Each state is good for one callback: the same link opened a second time finds nothing
    // pending.
    pending.reset();
    return code;
}

// Completes the browser sign-in. The code is exchanged with the same callback address that was
// used to request it, as OAuth 2 demands.
void NetworkManager::authorize(const QString& authorizationCode, Handler<bool> completion)
{
    loginClient().exchangeCode(
        authorizationCode, callbackAddress, [completion = std::move(completion)](Result<OAuthCredential> result) {
            std::cout << "Authorization with code: "
                      << (result.ok() ? std::string("success") : result.error().description.toStdString()) << std::endl;
            if (!result.ok())
                return completion(result.error());
            CredentialStore::save(result.value());
            // The login client obtained the credential, but requests are signed by the API client,
            // so it is copied over by way of the store. The save must come first.
            if (state().apiClient)
                restoreCredential();
            completion(true);
        });
}

void NetworkManager::authorize(const QString& username, const QString& password, Handler<bool> completion)
{
    const auto client = state().apiClient;
    if (!client)
        return completion(NetworkError{"No sign-in service is set up"});
    client->signIn(username, password, [completion = std::move(completion)](Result<OAuthCredential> result) {
        if (!result.ok())
            return completion(result.error());
        // The API client has already taken over the credential by itself before this handler runs,
        // so only the store is left to update.
        CredentialStore::save(result.value());
        completion(true);
    });
}

// Judged by the local clock and the credential in memory; the service is not asked.
bool NetworkManager::isAuthorized()
{
    return state().apiClient && !state().apiClient->credential().isExpired(QDateTime::currentSecsSinceEpoch());
}

void NetworkManager::getMe(Handler<ResponseMe> completion)
{
    requestRecord<ResponseMe>("GET", apiAddress("me/"), std::move(completion));
}

void NetworkManager::getNewSelfieURL(Handler<ResponseSelfie> completion)
{
    requestRecord<ResponseSelfie>("POST", apiAddress("selfies/"), std::move(completion));
}

// Fetches the selfie record again from its own address. The answer false covers both a page not
// yet visited and a request that failed.
void NetworkManager::checkSelfieStatus(const ResponseSelfie& selfie, std::function<void(bool)> completion)
{
    requestRecord<ResponseSelfie>("GET", QUrl(selfie.url),
                                  [completion = std::move(completion)](Result<ResponseSelfie> result) {
                                      completion(result.ok() && result.value().upload_page_visited);
                                  });
}

void NetworkManager::checkFileStatus(const ResponseSelfie& selfie, std::function<void(bool)> completion)
{
    const auto session = state().session;
    if (!session)
        return;
    // HEAD asks whether the file is there without transferring it. Only a status of exactly 200
    // counts; 204, for instance, gives false.
    session->send("HEAD", QUrl(selfie.file_url),
                  [completion = std::move(completion)](HttpResponse response) { completion(response.status == 200); });
}

void NetworkManager::downloadFile(const QUrl& link, const QString& destination,
                                  std::function<void(double, const QString&)> downloadingProgress,
                                  Handler<QString> completion)
{
    const auto session = state().session;
    if (!session)
        return;
    session->download(
        link, destination,
        [destination, downloadingProgress = std::move(downloadingProgress)](double fraction) {
            // The progress callback may be empty. When set, it gets the destination along with
            // each fraction, so one callback can serve several downloads.
            if (downloadingProgress)
                downloadingProgress(fraction, destination);
        },
        std::move(completion));
}

QUrl NetworkManager::registrationPage(const QString& email)
{
    return pageWithEmail("accounts/register/", "next", email);
}

QUrl NetworkManager::passwordResetPage(const QString& email)
{
    return pageWithEmail("accounts/password/reset/", "email", email);
}

void NetworkManager::setBrowserOpener(BrowserOpener opener)
{
    // An empty opener brings back the default one, so the stored function can be called without a
    // test.
    state().openBrowser = opener ? std::move(opener) : openInBrowser;
}

// Null until with() has run.
std::shared_ptr<HttpSession> NetworkManager::session()
{
    return state().session;
}

} // namespace plumora
