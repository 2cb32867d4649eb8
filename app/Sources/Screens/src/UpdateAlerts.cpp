/*
 * Turns the outcome of an update check into alerts. presentUpdateOutcome() picks the alert and, if
 * the user agrees, hands the release link to openReleasePage(), which calls the current opener and
 * reports a failure from its callback. The opener is one process-wide function that
 * setReleasePageOpener() can swap, so the whole path can run without a real browser.
 */
#include "screens/UpdateAlerts.h"

#include "screens/Alerts.h"

#include "network/Browser.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <utility>

namespace plumora {
namespace {

BrowserOpener& releasePageOpener()
{
    // A function-local static is initialised on first use, whichever of its two callers comes
    // first.
    static BrowserOpener opener = openInBrowser;
    return opener;
}

/// Opens the release page; when no browser takes it, a second alert says so and the address is on the clipboard.
void openReleasePage(QWidget* parent, const QUrl& page)
{
    QPointer<QWidget> owner(parent);
    releasePageOpener()(page, [owner, page](bool opened) {
        if (opened)
            return;
        // A window closed meanwhile leaves the alert without a parent; the user is still told.
        runAlert(owner.data(), Alert{Alert::Style::warning,
                                     QObject::tr("The download page did not open"),
                                     copyForBrowser(page),
                                     {QObject::tr("OK")}});
    });
}

} // namespace

void setReleasePageOpener(BrowserOpener opener)
{
    // An empty function restores the real browser opener, so openReleasePage() has one to call.
    releasePageOpener() = opener ? std::move(opener) : openInBrowser;
}

// Returns true only when the user chose to open the download page; whether a browser took it is
// known to the callback alone. A found update is announced even when userInitiated is false, while
// the other two outcomes then stay silent.
bool presentUpdateOutcome(QWidget* parent, const UpdateOutcome& outcome, bool userInitiated)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::updateAvailable: {
        // An updateAvailable outcome has to carry a release, as it is dereferenced here.
        const UpdateRelease& release = *outcome.release;
        QString details =
            QObject::tr("Plumora %1 is available; you have %2.").arg(release.version, outcome.currentVersion);
        if (!release.notes.isEmpty())
            details += "\n\n" + release.notes;
        // Without a link there is nothing to open, so the alert only informs.
        if (release.link.isEmpty()) {
            runAlert(parent, Alert{Alert::Style::informational,
                                   QObject::tr("A new version of Plumora is available"),
                                   details,
                                   {QObject::tr("OK")}});
            return false;
        }
        const int answer = runAlert(parent, Alert{Alert::Style::informational,
                                                  QObject::tr("A new version of Plumora is available"),
                                                  details + "\n\n" + QObject::tr("Open its download page to get it."),
                                                  {QObject::tr("Open Download Page"), QObject::tr("Later")}});
        if (answer != firstButtonReturn)
            return false;
        openReleasePage(parent, release.link);
        return true;
    }
    case UpdateOutcome::Kind::upToDate:
        if (userInitiated)
            runAlert(parent, Alert{Alert::Style::informational,
                                   QObject::tr("You're up to date"),
                                   QObject::tr("Plumora %1 is the newest version.").arg(outcome.currentVersion),
                                   {QObject::tr("OK")}});
        return false;
    case UpdateOutcome::Kind::failed:
        if (userInitiated)
            runAlert(parent, Alert{Alert::Style::warning,
                                   QObject::tr("Unable to check for updates"),
                                   outcome.error,
                                   {QObject::tr("OK")}});
        return false;
    }
    return false;
}

} // namespace plumora
