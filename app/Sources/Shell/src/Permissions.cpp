/*
 * Answers whether the camera, the microphone and the GPU can be used, and offers the application's
 * link for sharing. Device access is judged from an installed probe, then environment variables,
 * then the files and sockets on disk. The link comes from the shared defaults and is checked
 * before the share menu offers it.
 */
#include "shell/Permissions.h"

#include "defaults/UserDefaults.h"
#include "devices/Devices.h"
#include "scene/Renderer.h"
#include "settings/SettingsManager.h"

#include <QApplication>
#include <QClipboard>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>
#include <QWidget>

#include <QDir>
#include <QFileInfo>

#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace plumora {

namespace {
// Returned by reference, so one function serves to read the probe and to replace it; an empty
// function means the real checks run.
std::function<Permissions::AuthorizationStatus(bool)>& authorizationProbe()
{
    static std::function<Permissions::AuthorizationStatus(bool)> probe;
    return probe;
}

bool variableSet(const char* name)
{
    // A variable that is set but empty counts as not set.
    const char* value = std::getenv(name);
    return value && *value;
}
} // namespace

Permissions::AuthorizationStatus Permissions::deviceFilesStatus(bool video, const QString& devices,
                                                                const QString& runtime)
{
    // A PipeWire or PulseAudio socket is enough for sound, since the server opens the hardware on
    // behalf of its clients and the user may have no rights to the nodes.
    if (!video && !runtime.isEmpty() &&
        (QFileInfo::exists(runtime + "/pipewire-0") || QFileInfo::exists(runtime + "/pulse/native")))
        return AuthorizationStatus::authorized;
    const QDir folder(video ? devices : devices + "/snd");
    // Device nodes are listed only with QDir::System. "pcm*c" keeps ALSA capture nodes: pcmC0D0c
    // matches, the playback node pcmC0D0p does not. A missing folder gives an empty list and so
    // notDetermined.
    const QStringList nodes = folder.entryList({video ? "video*" : "pcm*c"}, QDir::System | QDir::Files);
    if (nodes.isEmpty())
        return AuthorizationStatus::notDetermined;
    // One node open for reading and writing is enough; denied means that nodes exist but none of
    // them is.
    for (const QString& node : nodes)
        if (::access(folder.filePath(node).toLocal8Bit().constData(), R_OK | W_OK) == 0)
            return AuthorizationStatus::authorized;
    return AuthorizationStatus::denied;
}

Permissions::AuthorizationStatus Permissions::videoAuthorizationStatus()
{
    if (authorizationProbe())
        return authorizationProbe()(true);
    if (variableSet(devices::cameraFileVariable))
        return AuthorizationStatus::authorized;
    return deviceFilesStatus(true, "/dev", {});
}

Permissions::AuthorizationStatus Permissions::audioAuthorizationStatus()
{
    if (authorizationProbe())
        return authorizationProbe()(false);
    if (variableSet(devices::microphoneFileVariable) || variableSet("PULSE_SERVER"))
        return AuthorizationStatus::authorized;
    return deviceFilesStatus(false, "/dev", QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR")));
}

void Permissions::setAuthorizationProbe(std::function<AuthorizationStatus(bool)> probe)
{
    authorizationProbe() = std::move(probe);
}

bool Permissions::checkMetal(const std::function<bool()>& probe, const std::function<void()>& alert)
{
    // Without a probe, the test is to build a small renderer and see whether it throws.
    const bool usable = probe ? probe() : [] {
        try {
            scene::Renderer renderer(1);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }();
    if (usable)
        return true;
    if (alert) {
        alert();
    } else {
        QMessageBox box(QMessageBox::Critical, "Error", "Plumora requires GPU with Metal support", QMessageBox::Ok);
        box.exec();
    }
    // exit() returns to the caller and only asks the event loop to stop, so the caller has to heed
    // the false result.
    QCoreApplication::exit(1);
    return false;
}

std::optional<QString> Permissions::websiteAddress()
{
    const auto stored = SettingsManager::sharedDefaults().string("website_url");
    if (!stored)
        return std::nullopt;
    const QUrl url(QString::fromStdString(*stored), QUrl::StrictMode);
    // Anything but an https address with a host is treated as if no address were stored, which
    // leaves "Copy Link" disabled.
    if (!url.isValid() || url.scheme() != "https" || url.host().isEmpty())
        return std::nullopt;
    return url.toString();
}

void Permissions::fillShareMenu(QMenu& menu)
{
    menu.clear();
    const auto address = websiteAddress();
    QAction* copy = menu.addAction(QIcon::fromTheme("edit-copy"), "Copy Link");
    copy->setEnabled(address.has_value());
    QObject::connect(copy, &QAction::triggered, &menu, [address] {
        if (address)
            QGuiApplication::clipboard()->setText(*address);
    });
}

void Permissions::shareApplication(QWidget* view, const QRect& rect)
{
    if (!view)
        return;
    // popup() returns at once, so the menu must outlive this call; it lives on the heap and is
    // deleted when it closes, or with the view.
    auto* menu = new QMenu(view);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillShareMenu(*menu);
    menu->popup(view->mapToGlobal(rect.bottomLeft()));
}

} // namespace plumora
