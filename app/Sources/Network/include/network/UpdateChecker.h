#pragma once

// Looking for a newer release. The update site publishes a feed, an RSS 2.0 document whose items each describe one
// release:
//
//   <item><title>Plumora 1.4</title><version>1.4.0</version><link>https://…/releases/1.4.0</link>
//         <description>What changed</description></item>
//
// The checker reads the feed and tells whoever asked which release is the newest and whether it is newer than this
// one. It never downloads or runs a release: the user gets the release page's address to open in the browser.

#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace plumora {

struct UpdateRelease {
    QString version; ///< dotted numbers, such as "1.4.0"
    QString title;
    QUrl link; ///< the release page, https (or http to loopback); empty when the feed names none that is
    QString notes;
};

/// The releases of a feed, in feed order. Items without a version made of numbers are left out; a document that is
/// not an RSS feed gives nothing and an error text.
std::optional<std::vector<UpdateRelease>> readUpdateFeed(const QByteArray& document, QString* error = nullptr);

/// Compares dotted versions number by number, of any length, a missing number counting as 0: negative, 0 or positive.
int compareVersions(const QString& a, const QString& b);

struct UpdateOutcome {
    enum class Kind { updateAvailable, upToDate, failed };
    Kind kind = Kind::failed;
    std::optional<UpdateRelease> release; ///< the newest release, for `updateAvailable`
    QString currentVersion;
    QString error; ///< for `failed`
};

class UpdateChecker {
public:
    using Completion = std::function<void(const UpdateOutcome&)>;

    static constexpr int checkInterval = 3600; ///< seconds between automatic checks
    static constexpr qint64 feedLimit = 1 << 20;
    static constexpr int timeout = 30'000; ///< milliseconds

    /// "update_base_url" of the shared settings followed by "plumoraupdates.xml" in a release build and
    /// "plumoraupdates_dev.xml" otherwise; empty while the setting is missing or not a permitted web address.
    static QUrl feedURL();
    /// This build's version, as releases are numbered.
    static QString currentVersion();

    UpdateChecker();
    ~UpdateChecker();

    /// Reads the feed at `feedURL` (or the given address) and completes on the main thread, exactly once.
    /// Redirects are followed only to permitted web addresses.
    void check(const Completion& completion, const std::optional<QUrl>& feed = std::nullopt);

    /// Checks now and then every `checkInterval` seconds; `announce` hears only of newer releases, each version once.
    void startAutomaticChecks(std::function<void(const UpdateOutcome&)> announce);
    void stopAutomaticChecks();
    bool automaticChecksRunning() const { return timer_.isActive(); }
    /// One automatic check, as the timer runs it.
    void scheduledCheck();

private:
    std::unique_ptr<QNetworkAccessManager> http_;
    QTimer timer_;
    std::function<void(const UpdateOutcome&)> announce_;
    QString announcedVersion_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace plumora
