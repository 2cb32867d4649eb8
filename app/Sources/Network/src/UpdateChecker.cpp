/*
 * Looks for a newer release in an RSS feed. check() downloads the feed, readUpdateFeed() turns it
 * into releases, and compareVersions() picks the newest and compares it with the running version.
 * Automatic checks run the same path on a timer and announce a given version once in a row.
 * Callbacks that may outlive the checker hold a weak pointer to alive_, which expires when the
 * checker is destroyed.
 */
#include "network/UpdateChecker.h"

#include "defaults/UserDefaults.h"
#include "settings/SettingsManager.h"
#include "settings/UrlPolicy.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>

namespace plumora {

namespace {

// Digits in groups parted by single dots: "1.10.2" passes, while "1..2", "v1.2" and "1.2-beta" do
// not.
bool isVersion(const QString& text)
{
    static const QRegularExpression pattern("^[0-9]+(\\.[0-9]+)*$");
    return pattern.match(text).hasMatch();
}

/// The text of the current element, or an empty text when it holds more elements.
QString elementText(QXmlStreamReader& xml)
{
    // Child elements are skipped and the element's own text is kept. The reader then stands on the
    // end tag, as the loop over an item's fields expects.
    return xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
}

} // namespace

// Returns the usable releases in feed order. A proper feed without items gives an empty list;
// nothing is returned only for broken XML or a document that is not RSS, with the reason in error
// if the caller passed one.
std::optional<std::vector<UpdateRelease>> readUpdateFeed(const QByteArray& document, QString* error)
{
    QXmlStreamReader xml(document);
    std::vector<UpdateRelease> releases;
    bool sawFeed = false;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        // These two are entered, not skipped, so that the loop reaches the items inside them.
        if (xml.name() == u"rss" || xml.name() == u"channel") {
            sawFeed = true;
            continue;
        }
        if (xml.name() != u"item" || !sawFeed) {
            // The first element decides: if it is neither of the two feed elements, reading stops
            // there.
            if (!sawFeed)
                break;
            continue;
        }
        UpdateRelease release;
        while (xml.readNextStartElement()) {
            if (xml.name() == u"version")
                release.version = elementText(xml);
            else if (xml.name() == u"title")
                release.title = elementText(xml);
            else if (xml.name() == u"link") {
                const QUrl link(elementText(xml), QUrl::StrictMode);
                // A link that fails leaves the release in the list, only without a link.
                if (link.isValid() && isPermittedWebAddress(link))
                    release.link = link;
            } else if (xml.name() == u"description")
                release.notes = elementText(xml);
            else
                xml.skipCurrentElement();
        }
        // An item without a proper version cannot be ranked, so it is left out.
        if (isVersion(release.version))
            releases.push_back(std::move(release));
    }
    if (xml.hasError() || !sawFeed) {
        if (error)
            *error = xml.hasError() ? QString("The update feed cannot be read: %1").arg(xml.errorString())
                                    : QString("The update feed is not an RSS document");
        return std::nullopt;
    }
    return releases;
}

namespace {

/// The digits of one number of a version without its leading zeros; empty for 0, or for a part that is no number.
QStringView significantDigits(QStringView part)
{
    if (!std::ranges::all_of(part, [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return {};
    // Leading zeros must go because compareVersions() goes by length first: "02" would otherwise
    // beat "9".
    while (!part.isEmpty() && part.front() == u'0')
        part = part.sliced(1);
    return part;
}

} // namespace

int compareVersions(const QString& a, const QString& b)
{
    // Numbers are compared as digit strings, so that no length of number overflows: the longer is the greater,
    // and of two as long the first differing digit decides.
    const QStringList left = a.split('.'), right = b.split('.');
    // Runs to the end of the longer version, with missing parts counting as 0, so "1.2" equals
    // "1.2.0". In "1.10" against "1.9", the second parts have two digits and one, so "1.10" is
    // greater.
    for (qsizetype n = 0; n < std::max(left.size(), right.size()); ++n) {
        const QStringView x = n < left.size() ? significantDigits(left[n]) : QStringView();
        const QStringView y = n < right.size() ? significantDigits(right[n]) : QStringView();
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (const int order = x.compare(y); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

// Returns the feed address built from the configured base, or an empty one when the base is
// missing or not permitted. An empty address means that updates are not set up.
QUrl UpdateChecker::feedURL()
{
    const std::optional<std::string> base = SettingsManager::sharedDefaults().string("update_base_url");
    if (!base || base->empty())
        return {};
    QString text = QString::fromStdString(*base);
    if (!text.endsWith('/'))
        text += '/';
#ifdef PLUMORA_RELEASE_BUILD
    text += "plumoraupdates.xml";
#else
    text += "plumoraupdates_dev.xml";
#endif
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || !isPermittedWebAddress(url))
        return {};
    return url;
}

QString UpdateChecker::currentVersion()
{
    return QStringLiteral(PLUMORA_VERSION);
}

UpdateChecker::UpdateChecker() : http_(std::make_unique<QNetworkAccessManager>())
{
    // The interval is given in seconds, the timer wants milliseconds.
    timer_.setInterval(checkInterval * 1000);
    QObject::connect(&timer_, &QTimer::timeout, [this] { scheduledCheck(); });
}

UpdateChecker::~UpdateChecker()
{
    *alive_ = false;
}

// Checks once and reports through the completion. A given feed takes the place of the configured
// one.
void UpdateChecker::check(const Completion& completion, const std::optional<QUrl>& feed)
{
    UpdateOutcome outcome;
    outcome.currentVersion = currentVersion();
    const QUrl url = feed.value_or(feedURL());
    if (url.isEmpty() || !isPermittedWebAddress(url)) {
        outcome.error = "No update site is set up for this build";
        // Delivered from the event loop, so the completion never runs inside check() itself, just
        // as with a real answer.
        QTimer::singleShot(0, [completion, outcome] { completion(outcome); });
        return;
    }
    QNetworkRequest request(url);
    // With this policy Qt waits at each redirect until the handler below allows it or aborts.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setTransferTimeout(timeout);
    QNetworkReply* reply = http_->get(request);
    // Redirects stay on permitted web addresses.
    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl& target) {
        if (isPermittedWebAddress(target))
            emit reply->redirectAllowed();
        else
            reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
        // Stops an oversized answer while it is still arriving. Aborting ends the reply with
        // OperationCanceledError, which the finished handler reports in its own words.
        if (received > feedLimit)
            reply->abort();
    });
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, completion, outcome, alive]() mutable {
        reply->deleteLater();
        // With the checker gone, the completion is not called.
        if (alive.expired())
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray body = reply->readAll();
        // The size is tested again on the complete body before it is parsed.
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300 || body.size() > feedLimit) {
            outcome.error = reply->error() == QNetworkReply::OperationCanceledError
                                ? QString("The update site answered with something other than its feed")
                                : reply->errorString();
            completion(outcome);
            return;
        }
        QString error;
        const auto releases = readUpdateFeed(body, &error);
        if (!releases) {
            outcome.error = error;
            completion(outcome);
            return;
        }
        // Of several entries with equal versions, the first in the feed is taken.
        const auto newest = std::max_element(releases->begin(), releases->end(), [](const auto& a, const auto& b) {
            return compareVersions(a.version, b.version) < 0;
        });
        // An empty feed, or a newest release no higher than the running version, counts as up to
        // date and not as an error.
        if (newest != releases->end() && compareVersions(newest->version, outcome.currentVersion) > 0) {
            outcome.kind = UpdateOutcome::Kind::updateAvailable;
            outcome.release = *newest;
        } else {
            outcome.kind = UpdateOutcome::Kind::upToDate;
        }
        completion(outcome);
    });
}

// Checks at once and then at each interval, as the timer alone would first fire after a full
// interval.
void UpdateChecker::startAutomaticChecks(std::function<void(const UpdateOutcome&)> announce)
{
    announce_ = std::move(announce);
    timer_.start();
    scheduledCheck();
}

void UpdateChecker::stopAutomaticChecks()
{
    // Only the timer stops; a check already under way still finishes.
    timer_.stop();
}

void UpdateChecker::scheduledCheck()
{
    if (feedURL().isEmpty())
        return;
    std::weak_ptr<bool> alive = alive_;
    // Failures and up-to-date results stay silent here. The expiry test stands first because the
    // rest reads members of the checker.
    check([this, alive](const UpdateOutcome& outcome) {
        if (alive.expired() || outcome.kind != UpdateOutcome::Kind::updateAvailable || !announce_)
            return;
        // The same version is not announced again at the next interval. The release can be read
        // here because check() sets it along with updateAvailable.
        if (outcome.release->version == announcedVersion_)
            return;
        announcedVersion_ = outcome.release->version;
        announce_(outcome);
    });
}

} // namespace plumora
