#pragma once

// The camera and microphone menus, and the choice of a device: what the main menu, the status popover and the
// photo sheet's camera button offer, and what choosing an item changes.

#include "devices/Devices.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QMenu;

namespace plumora {

enum class DeviceKind { video, audio };

struct DeviceMenuItem {
    QString title; ///< empty for the separator
    std::string id;
    bool marked = false;
    bool isSeparator() const { return title.isEmpty(); }
};

/// "None", "Default (<name>)" (or "Default"), a separator, then one item per device; the selected id is marked,
/// and "Default" when no item matches it.
std::vector<DeviceMenuItem> deviceMenuItems(const std::string& selectedID,
                                            const std::optional<devices::DeviceInfo>& defaultDevice,
                                            const std::vector<devices::DeviceInfo>& devices);

/// The id a menu marks: the capture's current id, else the stored preference.
std::string selectedDeviceID(DeviceKind kind);

/// Makes the id the preferred and current device, remembers the one before, stores it and tells the capture.
/// Nothing happens when it is already preferred. No id switches to "default".
void selectDevice(DeviceKind kind, std::optional<std::string> id);
/// `selectDevice` for cameras and microphones.
void selectVideoDevice(std::optional<std::string> id);
void selectAudioDevice(std::optional<std::string> id);

/// The device menus' item handlers: those of the main menu and of the status popover send their menu's event first,
/// those of any other menu none; then the item's device is selected.
void videoItemPressedMain(const std::string& id);
void audioItemPressedMain(const std::string& id);
void videoItemPressedSV(const std::string& id);
void audioItemPressedSV(const std::string& id);
void videoItemPressed(const std::string& id);
void audioItemPressed(const std::string& id);

/// Where a device menu is shown: its items first send that menu's event ("Main Menu" or "Status View").
enum class DeviceMenuPlace { mainMenu, statusView, other };

/// Refills `menu` from the connected devices; each item selects its device.
void fillDeviceMenu(QMenu& menu, DeviceKind kind, DeviceMenuPlace place);

} // namespace plumora
