#include "screens/DrawerCustomization.h"

#include "screens/ImageConversion.h"
#include "widgets/Thumbnails.h"

#include "kit/Kit.h"
#include "kit/Storage.h"
#include "library/AvatarSettings.h"
#include "library/User.h"
#include "settings/SettingsManager.h"
#include "viewer/AvatarNode.h"

#include <QFileDialog>
#include <QImageReader>
#include <QStandardPaths>

#include <algorithm>
#include <iostream>

namespace plumora {

std::shared_ptr<User> backgroundOwner()
{
    if (auto user = SettingsManager::currentUser())
        return user;
    if (auto record = kit::Storage::user())
        return std::make_shared<User>(record);
    return nullptr;
}

namespace {

class BackgroundItems : public AvatarCustomizationItemManaging {
public:
    explicit BackgroundItems(DrawerCustomization& owner) : owner_(owner) {}

    AvatarCustomizationOption option() const override { return AvatarCustomizationOption::background; }

    std::vector<CustomizationItem> items() const override
    {
        std::vector<CustomizationItem> list = backgroundItems();
        if (const auto user = backgroundOwner())
            for (const std::string& id : user->backgroundIDs()) {
                std::optional<std::string> thumbnail;
                try {
                    thumbnail = backgroundThumbnailURL(id);
                } catch (const std::exception&) {
                    continue;
                }
                list.push_back(CustomizationItem::make(CustomizationItem::Kind::background, "", id, thumbnail,
                                                       std::nullopt, std::nullopt));
            }
        return list;
    }

    std::optional<std::string> selectedItemID() const override
    {
        const AvatarSettings settings(*owner_.avatarModel());
        if (settings.backgroundColor())
            return std::nullopt;
        return settings.backgroundID().value_or(backgroundItems().front().id);
    }

    QColor selectionColor() const override { return QColor(0x74, 0x4B, 0xD8); }
    std::optional<QString> actionTitle() const override { return QObject::tr("Add picture"); }

    void selectItem(const std::string& id) override
    {
        if (!isSafeItemID(id))
            return;
        AvatarSettings settings(*owner_.avatarModel());
        settings.setBackgroundID(id);
        settings.setBackgroundColor(std::nullopt);
        owner_.applyBackground();
        changed();
    }

    void removeItem(const std::string& id) override
    {
        const auto user = backgroundOwner();
        if (!user)
            return;
        user->removeBackground(id);
        AvatarSettings settings(*owner_.avatarModel());
        if (settings.backgroundID() == id) {
            settings.setBackgroundID(backgroundItems().front().id);
            owner_.applyBackground();
        }
        changed();
    }

    void performAction(QWidget* parent) override
    {
        QStringList patterns;
        for (const QByteArray& format : QImageReader::supportedImageFormats())
            patterns << "*." + QString::fromLatin1(format);
        const QString path =
            QFileDialog::getOpenFileName(parent, QObject::tr("Choose a background picture"),
                                         QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                         QObject::tr("Pictures (%1)").arg(patterns.join(' ')));
        if (path.isEmpty())
            return;
        handleDroppedImage(loadImageUpright(path));
    }

    void handleDroppedImage(const QImage& image) override
    {
        const auto user = backgroundOwner();
        if (!user || image.isNull())
            return;
        const std::optional<std::string> id = user->addBackground(toMat(image));
        if (id)
            selectItem(*id);
        else
            std::cerr << "The picture could not be kept as a background\n";
    }

private:
    void changed()
    {
        if (itemsChanged)
            itemsChanged();
    }

    DrawerCustomization& owner_;
};

AvatarViewerGestures gesturesFor(AvatarCustomizationMode mode)
{
    return mode == AvatarCustomizationMode::standard ? AvatarViewerGestures::all : AvatarViewerGestures::rotate;
}

} // namespace

DrawerCustomization::DrawerCustomization(std::shared_ptr<kit::AvatarModel> avatar)
    : avatar_(std::move(avatar)), node_(AvatarModelLoader::avatarNode(avatar_))
{}

DrawerCustomization::~DrawerCustomization() = default;

std::shared_ptr<animation::AnimationManager> DrawerCustomization::animationManager() const
{
    if (!animationManager_) {
        animationManager_ = animation::AnimationManager::create({});
        if (animationTarget_)
            animationManager_->setViewer(animationTarget_);
    }
    return animationManager_;
}

void DrawerCustomization::setViewer(std::weak_ptr<SCN3DAvatarViewer> viewer)
{
    viewer_ = viewer;
    animationTarget_ = std::make_shared<animation::SceneViewerTarget>(std::weak_ptr<SCNAvatarViewer>(viewer.lock()));
    if (animationManager_)
        animationManager_->setViewer(animationTarget_);
}

void DrawerCustomization::attachViewer()
{
    const auto viewer = viewer_.lock();
    if (!viewer)
        return;
    viewer->setAvatarNode(node_);
    viewer->withAvatar = true;
    viewer->useTraceAnimation = false;
    viewer->allowedGestures = gesturesFor(mode_);
    applyBackground();
}

void DrawerCustomization::setMode(AvatarCustomizationMode mode)
{
    mode_ = mode;
    if (const auto viewer = viewer_.lock())
        viewer->allowedGestures = gesturesFor(mode_);
    attachViewer();
}

std::vector<AvatarCustomizationOption> DrawerCustomization::options() const
{
    using Option = AvatarCustomizationOption;
    switch (mode_) {
    case AvatarCustomizationMode::iMessage: return {Option::emotion};
    case AvatarCustomizationMode::plugin:
    case AvatarCustomizationMode::ar: return {Option::background, Option::liveRecord};
    default: return {Option::background};
    }
}

void DrawerCustomization::optionSelected(AvatarCustomizationOption option)
{
    using Option = AvatarCustomizationOption;
    if (option == Option::holiday || option == Option::mask || option == Option::liveRecord)
        return;
    if (option == Option::lips || option == Option::eyeSclera) {
        currentConfigurationOption = option;
        return;
    }
    itemConfigurationOption = option;
    if (const auto delegate = coordinator.lock())
        delegate->showDrawer(option);
    currentConfigurationOption = option;
}

std::shared_ptr<AvatarCustomizationItemManaging> DrawerCustomization::itemManager(AvatarCustomizationOption option)
{
    if (option != AvatarCustomizationOption::background)
        return nullptr;
    if (!backgrounds_)
        backgrounds_ = std::make_shared<BackgroundItems>(*this);
    return backgrounds_;
}

void DrawerCustomization::applyBackground()
{
    const auto viewer = viewer_.lock();
    if (!viewer || !avatar_)
        return;
    const AvatarSettings settings(*avatar_);
    if (const auto colour = settings.backgroundColor()) {
        viewer->setAvatarBackgroundColor(
            scene::Vec4{float(colour->red), float(colour->green), float(colour->blue), 1.0f});
        return;
    }
    viewer->setAvatarBackgroundId(settings.backgroundID().value_or(backgroundItems().front().id));
}

CustomizationProviderFactory& customizationProviderFactory()
{
    static CustomizationProviderFactory factory = [](const std::shared_ptr<kit::AvatarModel>& avatar) {
        return std::make_shared<DrawerCustomization>(avatar);
    };
    return factory;
}

std::shared_ptr<AvatarCustomizationProviding> makeCustomizationProvider(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    if (!avatar || !customizationProviderFactory())
        return nullptr;
    return customizationProviderFactory()(avatar);
}

} // namespace plumora
