/*
 * Permits an address only when it is valid and names a host, with https for any host and plain
 * http only for this machine.
 */
#include "settings/UrlPolicy.h"

#include <QHostAddress>
#include <QUrl>

namespace plumora {

bool isLoopbackHost(const QUrl& url)
{
    const QString host = url.host();
    if (host.compare("localhost", Qt::CaseInsensitive) == 0)
        return true;
    // A name that is no literal IP address leaves this null and is refused; nothing is looked up
    // in DNS.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isPermittedWebAddress(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == "https" || (scheme == "http" && isLoopbackHost(url));
}

} // namespace plumora
