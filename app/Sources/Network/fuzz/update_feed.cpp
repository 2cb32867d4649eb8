// Feeds arbitrary bytes to the reader of the update site's feed, as the site (or whoever answers in its place)
// would send them.

#include "network/UpdateChecker.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    QString error;
    if (const auto releases =
            plumora::readUpdateFeed(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)), &error))
        for (const plumora::UpdateRelease& release : *releases)
            (void)plumora::compareVersions(release.version, QStringLiteral("1.0.0"));
    return 0;
}
