#pragma once

#include "network/Browser.h"
#include "network/HttpSession.h"
#include "network/Result.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace plumora {

/// The signed-in user, as "me/" answers.
struct ResponseMe {
    QString username;

    /// Every field is required; other keys are ignored.
    static std::optional<ResponseMe> decode(const QByteArray& json);
};

/// One phone-selfie upload, as "selfies/" and the record's own address answer.
struct ResponseSelfie {
    QString code;
    QString file_url;
    QString upload_page_url;
    QString url;
    bool upload_page_visited = false;

    static std::optional<ResponseSelfie> decode(const QByteArray& json);
};

/// The application's client of the web service: sign-in in the browser or with a password, the user record, the
/// phone-selfie records and downloads. The addresses and the login client come from `SettingsManager`'s service
/// settings. Every request goes through one session that signs only requests to the API host and renews the token
/// once when several are refused together. Main thread only; every handler runs there.
class NetworkManager {
public:
    static constexpr const char* callbackAddress = "plumoraapp://oauth/";

    template <class T>
    using Handler = std::function<void(Result<T>)>;

    /// Makes the API client from its id and secret, restores the stored credential into it, and makes the session.
    /// Until this runs, the request operations do nothing and never call their handlers.
    static void with(const QString& consumerKey, const QString& consumerSecret);

    /// Opens the sign-in page in the browser with a new random state. The code arrives later through the URL
    /// scheme; pass that address to `acceptCallback`. Completes once the browser has the page, or with an error
    /// that names the page's address when none took it.
    static void authorizeViaSite(Handler<bool> completion);
    /// The code of the pending browser sign-in, when `url` is "plumoraapp://oauth/" with its state; once only.
    static std::optional<QString> acceptCallback(const QUrl& url);
    static void authorize(const QString& authorizationCode, Handler<bool> completion);
    static void authorize(const QString& username, const QString& password, Handler<bool> completion);
    static bool isAuthorized();

    static void getMe(Handler<ResponseMe> completion);
    static void getNewSelfieURL(Handler<ResponseSelfie> completion);
    /// True once the phone opened the upload page; every failure reads as false.
    static void checkSelfieStatus(const ResponseSelfie& selfie, std::function<void(bool)> completion);
    /// True exactly when the photo file answers 200.
    static void checkFileStatus(const ResponseSelfie& selfie, std::function<void(bool)> completion);
    /// The progress handler receives the fraction done and the destination.
    static void downloadFile(const QUrl& link, const QString& destination,
                             std::function<void(double, const QString&)> downloadingProgress,
                             Handler<QString> completion);

    /// The account pages, with the e-mail text percent-encoded as a query value.
    static QUrl registrationPage(const QString& email);
    static QUrl passwordResetPage(const QString& email);

    /// How the sign-in page is shown; the default (also after an empty opener) opens the user's browser.
    static void setBrowserOpener(BrowserOpener opener);
    static std::shared_ptr<HttpSession> session();
};

} // namespace plumora
