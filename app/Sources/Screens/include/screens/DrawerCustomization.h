#pragma once
// The screens' own customization provider: the avatar node in the viewer, live animation through the animation
// manager, and the backgrounds row (the built-in pictures, then the user's own, which the user adds from a file or
// by dropping a picture and may remove).

#include "screens/CustomizationProviding.h"

namespace plumora {

class User;

class DrawerCustomization : public AvatarCustomizationProviding,
                            public std::enable_shared_from_this<DrawerCustomization> {
public:
    explicit DrawerCustomization(std::shared_ptr<kit::AvatarModel> avatar);
    ~DrawerCustomization() override;

    const std::shared_ptr<kit::AvatarModel>& avatarModel() const override { return avatar_; }
    std::shared_ptr<animation::AnimationManager> animationManager() const override;
    void setViewer(std::weak_ptr<SCN3DAvatarViewer> viewer) override;
    void attachViewer() override;
    AvatarCustomizationMode mode() const override { return mode_; }
    void setMode(AvatarCustomizationMode mode) override;
    std::vector<AvatarCustomizationOption> options() const override;
    void optionSelected(AvatarCustomizationOption option) override;
    std::shared_ptr<AvatarCustomizationItemManaging> itemManager(AvatarCustomizationOption option) override;
    void applyBackground() override;

    std::shared_ptr<SCN3DAvatarViewer> viewer() const { return viewer_.lock(); }

private:
    std::shared_ptr<kit::AvatarModel> avatar_;
    AvatarCustomizationMode mode_ = AvatarCustomizationMode::standard;
    std::weak_ptr<SCN3DAvatarViewer> viewer_;
    std::shared_ptr<AvatarNode> node_;
    mutable std::shared_ptr<animation::AnimationManager> animationManager_;
    std::shared_ptr<animation::AnimationViewer> animationTarget_;
    std::shared_ptr<AvatarCustomizationItemManaging> backgrounds_;
};

/// The user signed in now, as the backgrounds row keeps its pictures; null without one.
std::shared_ptr<User> backgroundOwner();

} // namespace plumora
