/*
 * Tells whether a network seems available, from the state of the local interfaces and without
 * contacting the service, and supplies the alert text for when it is not.
 */
#include "network/Reachability.h"

#include "network/Localizator.h"

#include <settings/SettingsManager.h>
#include <settings/UrlPolicy.h>

#include <QNetworkInterface>
#include <QUrl>

namespace plumora {

QString localizedDescription(ReachbilityError)
{
    return Localizator::shared().localized("waiting.connection_alert");
}

bool Reachability::isConnectedToNetwork()
{
    // A service on this machine is reachable with no network at all, so the interfaces are not
    // looked at.
    if (isLoopbackHost(QUrl(QString::fromStdString(SettingsManager::serviceSettings().apiBaseAddress))))
        return true;
    const auto interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& interface : interfaces) {
        const auto flags = interface.flags();
        // One interface is enough, but it must be up, running and have an address. Loopback is
        // left out because it is usually up even when the machine is offline.
        if (flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning) &&
            !flags.testFlag(QNetworkInterface::IsLoopBack) && !interface.addressEntries().isEmpty())
            return true;
    }
    return false;
}

} // namespace plumora
