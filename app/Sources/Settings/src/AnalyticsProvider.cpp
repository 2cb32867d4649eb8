/*
 * Turns events and timings into form-encoded hits and posts them one at a time. logEvent and
 * logTiming build parameter lists for send, which queues the finished body; sendNext posts the
 * front of the queue, and the end of each reply calls it again until the queue is empty. The queue
 * and the base values are unlocked statics, and replies arrive through the event loop, so hits
 * move on only while that loop runs. The collection address and the base values are kept once
 * found, so a later change of the settings has no effect until the next launch.
 */
#include "settings/AnalyticsProvider.h"

#include "settings/SettingsManager.h"
#include "settings/UrlPolicy.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScreen>
#include <QSysInfo>
#include <QUrl>

#include <deque>
#include <iostream>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace plumora {
namespace {

constexpr int requestTimeoutMs = 60'000;

// The busy flag is set from the post until the reply finishes and keeps a second request from
// starting meanwhile. The network client is made with the first hit, so a process that sends none
// never creates one.
struct Sender {
    std::unique_ptr<QNetworkAccessManager> client;
    QUrl collectionUrl;
    std::deque<QByteArray> waiting;
    bool busy = false;
};

// Values worked out once and then reused for each hit. An empty text, or an unset optional, means
// not yet known.
struct BaseValues {
    QString trackingId, applicationName, applicationVersion, clientId;
    std::optional<QString> screenAndLanguage;
};

BaseValues& baseValues()
{
    static BaseValues values;
    return values;
}

Sender& sender()
{
    static Sender state;
    return state;
}

QString orUnknown(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("Unknown") : text;
}

QString loginName()
{
    // The account database comes first; the USER variable is the fallback when it has no entry for
    // this user id.
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_name != nullptr)
        return QString::fromLocal8Bit(entry->pw_name);
    return qEnvironmentVariable("USER");
}

// An empty result means there is nowhere to send to, whether the address is missing or refused by
// the policy. Any path and query in the setting are replaced: "/x?a=1" after the host becomes
// "/collect".
QUrl collectionUrl()
{
    const QUrl base(QString::fromStdString(SettingsManager::serviceSettings().analyticsAddress));
    if (!isPermittedWebAddress(base))
        return {};
    QUrl url = base;
    url.setPath("/collect");
    url.setQuery(QString());
    return url;
}

void sendNext()
{
    Sender& state = sender();
    if (state.busy || state.waiting.empty())
        return;
    if (!state.client)
        state.client = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(state.collectionUrl);
    // A stalled transfer is aborted after this time. The reply then still finishes, which lets the
    // queue move on.
    request.setTransferTimeout(requestTimeoutMs);
    request.setHeader(QNetworkRequest::UserAgentHeader, AnalyticsProvider::userAgent());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
    // A redirect is not followed, so a hit goes to no address other than the one the policy check
    // accepted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = state.client->post(request, state.waiting.front());
    // Taken off the queue as soon as it is posted. The handler below does not look at errors, so a
    // failed hit is not repeated.
    state.waiting.pop_front();
    state.busy = true;
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        const QByteArray data = reply->readAll();
        if (!data.isEmpty())
            std::cout << data.size() << " bytes" << std::endl;
        // The reply is emitting the signal being handled, so it may only be deleted later, from
        // the event loop.
        reply->deleteLater();
        // Must be cleared before the call below, which would otherwise return at once and leave
        // the remaining hits waiting.
        sender().busy = false;
        sendNext();
    });
}

} // namespace

QString AnalyticsProvider::trackingId()
{
    QString& id = baseValues().trackingId;
    // While the setting is empty it is read again at each call; the first text found is then kept.
    if (id.isEmpty())
        id = QString::fromStdString(SettingsManager::serviceSettings().analyticsTrackingId);
    return id;
}

QString AnalyticsProvider::applicationName()
{
    QString& name = baseValues().applicationName;
    if (name.isEmpty())
        name = orUnknown(QCoreApplication::applicationName());
    return name;
}

QString AnalyticsProvider::applicationVersion()
{
    QString& version = baseValues().applicationVersion;
    if (version.isEmpty())
        version = orUnknown(QCoreApplication::applicationVersion());
    return version;
}

QString AnalyticsProvider::clientId()
{
    QString& id = baseValues().clientId;
    if (id.isEmpty())
        id = QString::fromLatin1(loginName().toUtf8().toBase64());
    return id;
}

QString AnalyticsProvider::screenAndLanguage()
{
    auto& text = baseValues().screenAndLanguage;
    if (!text) {
        QSize size(0, 0);
        // Without a GUI application or a screen the size stays 0 by 0, which gives "&sr=0x0". An
        // ordinary result is "&sr=1920x1080&ul=en-US".
        if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr && QGuiApplication::primaryScreen())
            size = QGuiApplication::primaryScreen()->size();
        const QStringList languages = QLocale::system().uiLanguages();
        text = QStringLiteral("&sr=%1x%2&ul=%3")
                   .arg(size.width())
                   .arg(size.height())
                   .arg(languages.isEmpty() ? QStringLiteral("en") : languages.first());
    }
    return *text;
}

QString AnalyticsProvider::userAgent()
{
    // Drops the distribution's suffix and fills missing parts with 0: "6.8.0-45-generic" gives
    // "6_8_0", and so does "6.8".
    const QStringList kernel = QSysInfo::kernelVersion().section('-', 0, 0).split('.');
    const auto part = [&](int i) { return i < kernel.size() ? kernel[i] : QStringLiteral("0"); };
    return applicationName() + '/' + applicationVersion() + " (X11; Linux " + part(0) + '_' + part(1) + '_' + part(2) +
           ')';
}

QByteArray AnalyticsProvider::payload(const Parameters& parameters)
{
    QByteArray body = "v=1&tid=" + trackingId().toUtf8();
    body += "&an=" + applicationName().toUtf8();
    body += "&av=" + applicationVersion().toUtf8();
    body += "&cid=" + clientId().toUtf8();
    // For example, the key "ea" with the value "a b&c" adds "&ea=a%20b%26c", so a value cannot
    // start a parameter of its own.
    for (const auto& [key, value] : parameters)
        body += '&' + key.toUtf8() + '=' + value.toString().toUtf8().toPercentEncoding();
    body += screenAndLanguage().toUtf8();
    return body;
}

void AnalyticsProvider::send(const Parameters& parameters)
{
    Sender& state = sender();
    // Looked up again as long as there is none, so an address set while the application runs takes
    // effect with the next hit.
    if (state.collectionUrl.isEmpty())
        state.collectionUrl = collectionUrl();
    // Hits logged before an address is known are dropped, not saved for later.
    if (state.collectionUrl.isEmpty())
        return;
    state.waiting.push_back(payload(parameters));
    sendNext();
}

void AnalyticsProvider::logEvent(const QString& category, const QString& action, const std::optional<QString>& label,
                                 const std::optional<double>& value)
{
    // An absent label or value leaves its key out altogether, while a label that is present but
    // empty is still sent as "&el=".
    Parameters parameters{{"t", "event"}, {"ec", category}, {"ea", action}};
    if (label)
        parameters.emplace_back("el", *label);
    if (value)
        parameters.emplace_back("ev", *value);
    send(parameters);
}

void AnalyticsProvider::logTiming(const QString& category, const QString& variable, const std::optional<QString>& label,
                                  const std::optional<double>& time)
{
    Parameters parameters{{"t", "timing"}, {"utc", category}, {"utv", variable}};
    if (label)
        parameters.emplace_back("utl", *label);
    if (time)
        parameters.emplace_back("utt", *time);
    send(parameters);
}

} // namespace plumora
