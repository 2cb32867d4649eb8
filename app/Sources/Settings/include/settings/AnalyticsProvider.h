#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace plumora {

/// Hits of the measurement protocol, version 1, posted to "<analytics_url>/collect". Fire and forget: nothing waits
/// for a hit or learns whether it arrived. Silent while no collection address is set, which is the default.
/// Main thread only; hits leave one after another.
class AnalyticsProvider {
public:
    /// Key and value; a number enters the payload as its plain text ("5", "12.5").
    using Parameters = std::vector<std::pair<QString, QVariant>>;

    static void send(const Parameters& parameters);
    static void logEvent(const QString& category, const QString& action, const std::optional<QString>& label = {},
                         const std::optional<double>& value = {});
    static void logTiming(const QString& category, const QString& variable, const std::optional<QString>& label,
                          const std::optional<double>& time);

    /// The body of one hit: the base values unescaped, then each parameter with its value percent-escaped (all but
    /// letters, digits and "-._~"), then the screen size and language.
    static QByteArray payload(const Parameters& parameters);

    static QString trackingId();
    static QString applicationName();
    static QString applicationVersion();
    /// Base64 of the login name: the same for one account across launches.
    static QString clientId();
    static QString screenAndLanguage();
    static QString userAgent();
};

} // namespace plumora
