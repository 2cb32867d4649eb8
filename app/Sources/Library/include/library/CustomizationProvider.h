#pragma once
// The customization of one avatar behind the drawer: the avatar's node and its animation manager, the option tiles
// of each mode, the stored choices applied to the node and the viewer, the avatar's haircuts, and one item row per
// option that turns a chosen, removed or added item into a stored choice and a change on screen.

#include "library/CustomizationProviding.h"

#include "kit/Kit.h"

#include <any>
#include <map>

namespace plumora {

class AvatarNode;
class User;

/// The row of one option: its items in display order, the selected id, and what the row's cells report.
class AvatarCustomizationItemManager : public AvatarCustomizationItemManaging {
public:
    explicit AvatarCustomizationItemManager(AvatarCustomizationOption option) : option_(option) {}

    std::function<void(const std::string&)> itemChoosed;
    std::function<void(const std::string&)> removeItem;
    std::function<void()> actionHandler;
    std::function<void(const cv::Mat&)> dndHandler;
    QColor selectionColor_ = Qt::white;
    std::optional<QColor> itemColor_;
    std::vector<CustomizationItem> items_;
    bool colorAvailable = false;
    std::optional<std::string> selectedItem;
    /// The title of the row's action button, for rows that have one.
    std::optional<QString> actionTitle_;

    AvatarCustomizationOption option() const override { return option_; }
    std::vector<CustomizationItem> items() const override { return items_; }
    std::optional<std::string> selectedItemID() const override { return selectedItem; }
    QColor selectionColor() const override { return selectionColor_; }
    bool hasColors() const override { return colorAvailable; }
    std::optional<QString> actionTitle() const override { return actionTitle_; }
    /// The user picked the item: it becomes the selection, then `itemChoosed` hears of it.
    void selectItem(const std::string& id) override;
    void removeItemPressed(const std::string& id) override;
    void performAction() override;
    void handleDroppedImage(const cv::Mat& image) override;

    /// Tells the bound row to show the items and the selection again.
    void reload();
    /// The download state of the first item with this id: a haircut in `object` replaces the item's own, and the
    /// fraction is shown as given. The row is redrawn.
    void refreshItemProgress(const std::string& id, const std::any& object, std::optional<float> fraction);

private:
    AvatarCustomizationOption option_;
};

class AvatarCustomizationProvider : public AvatarCustomizationProviding,
                                    public std::enable_shared_from_this<AvatarCustomizationProvider> {
public:
    /// Makes the provider and lists the avatar's haircuts. The stored choices are applied to the node once the
    /// provider is shared, through `create`.
    static std::shared_ptr<AvatarCustomizationProvider> create(std::shared_ptr<kit::AvatarModel> avatar);
    ~AvatarCustomizationProvider() override;

    const std::shared_ptr<kit::AvatarModel>& avatarModel() const override { return avatar_; }
    std::shared_ptr<animation::AnimationManager> animationManager() const override { return animationManager_; }
    void setViewer(std::weak_ptr<SCN3DAvatarViewer> viewer) override;
    void attachViewer() override;
    AvatarCustomizationMode mode() const override { return mode_; }
    void setMode(AvatarCustomizationMode mode) override;
    std::vector<AvatarCustomizationOption> options() const override;
    void optionSelected(AvatarCustomizationOption option) override;
    std::shared_ptr<AvatarCustomizationItemManaging> itemManager(AvatarCustomizationOption option) override;
    void applyBackground() override;

    std::vector<AvatarCustomizationOption> standardOptions() const;
    std::vector<AvatarCustomizationOption> arOptions() const;
    std::vector<AvatarCustomizationOption> pluginOptions() const;
    AvatarViewerGestures allowedGestures() const { return allowedGestures_; }
    static QString analyticsCategory(AvatarCustomizationMode mode);

    void applyViewerSettings();
    void applyHair();
    void applyEyesAndGlasses();
    void applyLipsAndMask();
    void applyHolidayMode();
    void setGlasses(const std::optional<std::string>& id, bool persist);
    void setMask(const std::optional<std::string>& id, bool persist);
    /// Stores the choice (with `persist`) and puts the haircut on the node; one whose files are missing is asked of
    /// the kit first, once the hair row exists to show the download.
    void setHaircut(const std::string& id, bool persist);

    std::vector<CustomizationItem> items(AvatarCustomizationOption option) const;
    std::optional<std::string> selectedItemID(AvatarCustomizationOption option) const;
    RGBColor itemColor(AvatarCustomizationOption option) const;
    /// The row of the option, made on first request; later requests bring its colour and selection up to date.
    std::shared_ptr<AvatarCustomizationItemManager> customizationItemManager(AvatarCustomizationOption option);

    const std::shared_ptr<AvatarNode>& avatarNode() const { return avatarNode_; }
    std::shared_ptr<SCN3DAvatarViewer> viewer() const { return viewer_.lock(); }
    const std::optional<std::vector<std::shared_ptr<kit::HaircutModel>>>& hairsData() const { return hairsData_; }
    const std::optional<std::vector<CustomizationItem>>& customizationHairsData() const
    {
        return customizationHairsData_;
    }

    /// Asks the user for a picture file (the background row's action); none when the user cancels. The screens
    /// install a file dialog; without one the action only reports its event.
    std::function<std::optional<std::string>()> openImageFile;
    /// How a random catalogue entry is picked: a number below the given count. The system's random source unless
    /// replaced.
    std::function<size_t(size_t)> randomIndex;
    /// Fetches the files of a haircut that is not on the machine; the kit's download unless replaced.
    std::function<std::shared_ptr<kit::HaircutTask>(const std::shared_ptr<kit::HaircutModel>&)> downloadHaircut;

private:
    explicit AvatarCustomizationProvider(std::shared_ptr<kit::AvatarModel> avatar);
    void setUp();
    void logEvent(const QString& action, const std::optional<QString>& label = {}) const;
    void itemChosen(const std::string& id);
    void itemRemoved(AvatarCustomizationItemManager& manager, const std::string& id);
    void actionPressed(AvatarCustomizationItemManager& manager);
    void imageDropped(AvatarCustomizationItemManager& manager, const cv::Mat& image);
    void addBackground(AvatarCustomizationItemManager& manager, const cv::Mat& image);
    void chooseBackground(const std::string& id);
    void refresh(AvatarCustomizationItemManager& manager);
    bool canAdd(const std::string& id) const;
    bool isAnimatedFace() const;

    std::weak_ptr<SCN3DAvatarViewer> viewer_;
    AvatarViewerGestures allowedGestures_ = AvatarViewerGestures::all;
    std::shared_ptr<kit::AvatarModel> avatar_;
    std::shared_ptr<animation::AnimationManager> animationManager_;
    std::shared_ptr<animation::AnimationViewer> animationTarget_;
    std::shared_ptr<AvatarNode> avatarNode_;
    std::map<AvatarCustomizationOption, std::shared_ptr<AvatarCustomizationItemManager>> customizationItemManagers_;
    std::optional<std::vector<std::shared_ptr<kit::HaircutModel>>> hairsData_;
    std::optional<std::vector<CustomizationItem>> customizationHairsData_;
    AvatarCustomizationMode mode_ = AvatarCustomizationMode::standard;
};

/// The user signed in now, whose backgrounds the background row shows; null without one.
std::shared_ptr<User> backgroundOwner();

} // namespace plumora
