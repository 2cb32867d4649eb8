/*
 * Builds the camera and microphone menus and carries out the choices made in them. fillDeviceMenu
 * turns the rows of deviceMenuItems into actions, and pressing one leads through a small handler
 * to selectDevice. There the choice goes to the shared CaptureDevices and to SettingsManager, and
 * a notification announces it. selectedDeviceID reads from the same two places to decide which row
 * is marked.
 */
#include "shell/Devices.h"

#include "capture/Capture.h"
#include "capture/CaptureDevices.h"
#include "capture/MainThread.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"

#include <QAction>
#include <QMenu>

namespace plumora {

using capture::CaptureDevices;

// The rows start in a fixed order: "None", the default, a separator, then one row per device in
// the order given. Without a known default device, as for audio in fillDeviceMenu, the second
// title is plain "Default".
std::vector<DeviceMenuItem> deviceMenuItems(const std::string& selectedID,
                                            const std::optional<devices::DeviceInfo>& defaultDevice,
                                            const std::vector<devices::DeviceInfo>& devices)
{
    std::vector<DeviceMenuItem> items;
    items.push_back({"None", capture::noDeviceID, selectedID == capture::noDeviceID});
    const QString defaultTitle =
        defaultDevice ? "Default (" + QString::fromStdString(defaultDevice->localizedName) + ")" : "Default";
    items.push_back({defaultTitle, capture::defaultDeviceID, selectedID == capture::defaultDeviceID});
    items.push_back({});
    for (const auto& device : devices)
        items.push_back({QString::fromStdString(device.localizedName), device.uniqueID, device.uniqueID == selectedID});
    // An ID that matches no row falls back to the default. With devices A and B and C selected,
    // nothing is marked after the loop, so items[1] gets the mark; the index relies on the default
    // being pushed second.
    if (std::none_of(items.begin(), items.end(), [](const DeviceMenuItem& item) { return item.marked; }))
        items[1].marked = true;
    return items;
}

// The current ID wins; the stored preference counts only while CaptureDevices has none.
std::string selectedDeviceID(DeviceKind kind)
{
    auto& devices = CaptureDevices::shared();
    const auto current = kind == DeviceKind::video ? devices.currentVideoDeviceID() : devices.currentAudioDeviceID();
    if (current)
        return *current;
    return kind == DeviceKind::video ? SettingsManager::videoPreferredID() : SettingsManager::audioPreferredID();
}

void selectDevice(DeviceKind kind, std::optional<std::string> id)
{
    // Switching a device on without a previous one follows the system default.
    const std::string chosen = id.value_or(capture::defaultDeviceID);
    auto& devices = CaptureDevices::shared();
    const bool video = kind == DeviceKind::video;
    // Choosing the preferred device again stops here, so nothing is logged or posted and the
    // previous ID stays as it was.
    if ((video ? devices.prefferedVideoDeviceID() : devices.prefferedAudioDeviceID()) == chosen)
        return;
    AnalyticsProvider::logEvent("Devices", video ? "Video Device Changed" : "Audio Device Changed",
                                QString::fromStdString(chosen));
    if (video) {
        // The current ID is saved before it is overwritten below, because
        // StatusViewController::switchDevice goes back to the previous one when a device is
        // switched on again.
        devices.setPreviousVideoDeviceID(devices.currentVideoDeviceID());
        devices.setPrefferedVideoDeviceID(chosen);
        devices.setCurrentVideoDeviceID(chosen);
        SettingsManager::setVideoPreferredID(chosen);
    } else {
        devices.setPreviousAudioDeviceID(devices.currentAudioDeviceID());
        devices.setPrefferedAudioDeviceID(chosen);
        devices.setCurrentAudioDeviceID(chosen);
        SettingsManager::setAudioPreferredID(chosen);
    }
    // Posted last, so that observers who read CaptureDevices find the new choice in place.
    capture::NotificationCenter::defaultCenter().post(
        video ? capture::videoPreferredDeviceUpdated : capture::audioPreferredDeviceUpdated, chosen);
}

void selectVideoDevice(std::optional<std::string> id)
{
    selectDevice(DeviceKind::video, std::move(id));
}

void selectAudioDevice(std::optional<std::string> id)
{
    selectDevice(DeviceKind::audio, std::move(id));
}

void videoItemPressedMain(const std::string& id)
{
    AnalyticsProvider::logEvent("Main Menu", "Video Device Changed");
    selectVideoDevice(id);
}

void audioItemPressedMain(const std::string& id)
{
    AnalyticsProvider::logEvent("Main Menu", "Audio Device Changed");
    selectAudioDevice(id);
}

void videoItemPressedSV(const std::string& id)
{
    AnalyticsProvider::logEvent("Status View", "Video Device Changed");
    selectVideoDevice(id);
}

void audioItemPressedSV(const std::string& id)
{
    AnalyticsProvider::logEvent("Status View", "Auidio Device Changed"); // the event's name, spelled so
    selectAudioDevice(id);
}

void videoItemPressed(const std::string& id)
{
    selectVideoDevice(id);
}

void audioItemPressed(const std::string& id)
{
    selectAudioDevice(id);
}

void fillDeviceMenu(QMenu& menu, DeviceKind kind, DeviceMenuPlace place)
{
    // Removes the actions of the last filling, which the menu owns, so the same menu can be filled
    // again.
    menu.clear();
    const bool video = kind == DeviceKind::video;
    const auto items =
        video ? deviceMenuItems(selectedDeviceID(kind), capture::VideoCapture::getDefaultDevice(),
                                capture::VideoCapture::supportedDevices())
              : deviceMenuItems(selectedDeviceID(kind), std::nullopt, capture::AudioCapture::supportedDevices());
    for (const auto& item : items) {
        if (item.isSeparator()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.title);
        action->setCheckable(true);
        action->setChecked(item.marked);
        void (*const pressed)(const std::string&) =
            place == DeviceMenuPlace::mainMenu     ? (video ? videoItemPressedMain : audioItemPressedMain)
            : place == DeviceMenuPlace::statusView ? (video ? videoItemPressedSV : audioItemPressedSV)
                                                   : (video ? videoItemPressed : audioItemPressed);
        // The ID is copied into the lambda because items is gone by the time of a press.
        // setChecked does not emit triggered, so marking a row selects nothing.
        QObject::connect(action, &QAction::triggered, &menu, [pressed, id = item.id] { pressed(id); });
    }
}

} // namespace plumora
