#pragma once
// What the viewer, its drawer and the onboarding reveal need of an avatar's customization: the avatar node in a
// viewer, the options of a mode, the item row of an option, and the animation manager.

#include "library/Customization.h"

#include "animation/AnimationManager.h"
#include "kit/AvatarModel.h"
#include "viewer/SceneViewer.h"

#include <QColor>
#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora {

enum class AvatarCustomizationMode { onboarding, standard, ar, iMessage, plugin };

class AvatarCustomizationProviderDelegate {
public:
    virtual ~AvatarCustomizationProviderDelegate() = default;
    virtual void showDrawer(AvatarCustomizationOption option) = 0;
};

/// The item row of one option: its items, which one is chosen, and what choosing, removing, the action button and a
/// dropped picture do.
class AvatarCustomizationItemManaging {
public:
    virtual ~AvatarCustomizationItemManaging() = default;
    virtual AvatarCustomizationOption option() const = 0;
    virtual std::vector<CustomizationItem> items() const = 0;
    virtual std::optional<std::string> selectedItemID() const = 0;
    virtual QColor selectionColor() const = 0;
    /// Whether the option offers a colour strip beside its items.
    virtual bool hasColors() const { return false; }
    /// The title of the extra action ("Add picture"), or none without one.
    virtual std::optional<QString> actionTitle() const { return std::nullopt; }
    virtual void selectItem(const std::string& id) = 0;
    /// The remove button of the item with this id.
    virtual void removeItemPressed(const std::string&) {}
    virtual void performAction() {}
    /// A picture (8-bit BGR or BGRA) dropped on the row.
    virtual void handleDroppedImage(const cv::Mat&) {}
    /// Told whenever the row's items or selection change.
    std::function<void()> itemsChanged;
};

class AvatarCustomizationProviding {
public:
    virtual ~AvatarCustomizationProviding() = default;

    std::weak_ptr<AvatarCustomizationProviderDelegate> coordinator;
    AvatarCustomizationOption currentConfigurationOption = AvatarCustomizationOption::background;
    AvatarCustomizationOption itemConfigurationOption = AvatarCustomizationOption::background;

    virtual const std::shared_ptr<kit::AvatarModel>& avatarModel() const = 0;
    virtual std::shared_ptr<animation::AnimationManager> animationManager() const = 0;
    /// Puts the avatar node into the viewer (held weakly) with the gestures of the mode.
    virtual void setViewer(std::weak_ptr<SCN3DAvatarViewer> viewer) = 0;
    virtual void attachViewer() = 0;
    virtual AvatarCustomizationMode mode() const = 0;
    virtual void setMode(AvatarCustomizationMode mode) = 0;
    /// The option tiles of the current mode, in order.
    virtual std::vector<AvatarCustomizationOption> options() const = 0;
    /// Acts at once for holiday, mask and live recording; records lips and eye whites; opens the drawer on the
    /// others.
    virtual void optionSelected(AvatarCustomizationOption option) = 0;
    /// The row of an option, made once; null for an option without items.
    virtual std::shared_ptr<AvatarCustomizationItemManaging> itemManager(AvatarCustomizationOption option) = 0;
    /// Applies the stored background (picture or colour) to the viewer again.
    virtual void applyBackground() = 0;
};

} // namespace plumora
