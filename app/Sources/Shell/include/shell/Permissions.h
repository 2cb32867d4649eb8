#pragma once

// What the operating system gates: a usable OpenGL for the avatar, capture access, and sharing the web site.

#include <QRect>
#include <QString>

#include <functional>
#include <optional>

class QWidget;
class QMenu;

namespace plumora {

class Permissions {
public:
    /// Returns when an OpenGL context can be made; otherwise shows the critical alert "Error" / "Plumora requires
    /// GPU with Metal support" and quits the application after it is dismissed. `probe` replaces the context check
    /// and `alert` the modal alert, for tests.
    static bool checkMetal(const std::function<bool()>& probe = {}, const std::function<void()>& alert = {});

    /// Cameras and microphones need no permission of their own on this system: nothing to ask.
    static void requestVideoAccess() {}
    static void requestAudioAccess() {}

    /// Whether this account may use cameras or microphones. Access is a matter of the device files and the sound
    /// server: `authorized` when a device (or the file-backed one) can be opened, `denied` when devices exist but
    /// none can, `notDetermined` when there is nothing to use yet.
    enum class AuthorizationStatus { notDetermined, denied, authorized };
    static AuthorizationStatus videoAuthorizationStatus();
    static AuthorizationStatus audioAuthorizationStatus();
    /// Replaces both answers (given `true` for video), for tests; an empty function goes back to the system's.
    static void setAuthorizationProbe(std::function<AuthorizationStatus(bool video)> probe);
    /// The answer for device files under `devices` ("video*" or "snd/pcm*c") and the sound server's sockets under
    /// `runtime`: what the two functions above ask of the system.
    static AuthorizationStatus deviceFilesStatus(bool video, const QString& devices, const QString& runtime);

    /// "website_url" of the shared settings, an absolute https address; none otherwise.
    static std::optional<QString> websiteAddress();

    /// The share menu: "Copy Link" first, which puts the web site's address on the clipboard.
    static void fillShareMenu(QMenu& menu);
    /// Shows the share menu below `rect` of `view`.
    static void shareApplication(QWidget* view, const QRect& rect);
};

} // namespace plumora
