#include "screens/UpdateAlerts.h"

#include "screens/Alerts.h"

#include <QDesktopServices>
#include <QObject>

namespace plumora {

std::function<void(const QUrl&)>& releasePageOpener()
{
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return opener;
}

bool presentUpdateOutcome(QWidget* parent, const UpdateOutcome& outcome, bool userInitiated)
{
    switch (outcome.kind) {
    case UpdateOutcome::Kind::updateAvailable: {
        const UpdateRelease& release = *outcome.release;
        QString details =
            QObject::tr("Plumora %1 is available; you have %2.").arg(release.version, outcome.currentVersion);
        if (!release.notes.isEmpty())
            details += "\n\n" + release.notes;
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
        if (releasePageOpener())
            releasePageOpener()(release.link);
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
