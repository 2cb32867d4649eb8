/*
 * Connects the customization rows on screen with the stored avatar settings, the avatar's scene
 * node and the viewer. create builds the node and applies the stored look to it; setViewer and
 * then setMode bring in the viewer, its gestures and the background. After that, optionSelected
 * decides which option is current, and callbacks from a row come back to the provider, which acts
 * on that current option. A choice is normally written to AvatarSettings and then shown, so the
 * settings are the common state from which rows and node are refreshed. Rows, downloads and
 * callbacks refer to the provider weakly and do nothing once it is gone.
 */
#include "library/CustomizationProvider.h"

#include "library/AvatarSettings.h"
#include "library/User.h"

#include "animation/AnimationViewer.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "settings/AnalyticsProvider.h"
#include "settings/SettingsManager.h"
#include "viewer/AvatarNode.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <iostream>
#include <random>

namespace plumora {

using Option = AvatarCustomizationOption;
using Mode = AvatarCustomizationMode;

// The current user wins over the stored record. In the fallback a new User is wrapped around the
// record on each call, so callers should not expect the same object twice. Null means that nobody
// is there to own pictures.
std::shared_ptr<User> backgroundOwner()
{
    if (auto user = SettingsManager::currentUser())
        return user;
    if (auto record = kit::Storage::user())
        return std::make_shared<User>(record);
    return nullptr;
}

namespace {

QColor toQColor(const RGBColor& colour)
{
    return QColor::fromRgbF(float(colour.red), float(colour.green), float(colour.blue), float(colour.alpha));
}

RGBColor rgb255(int red, int green, int blue)
{
    return {red / 255.0, green / 255.0, blue / 255.0, 1};
}

AvatarViewerGestures gesturesFor(Mode mode)
{
    switch (mode) {
    case Mode::ar: return AvatarViewerGestures::all;
    case Mode::standard:
    case Mode::iMessage: return AvatarViewerGestures::rotate;
    case Mode::onboarding:
    case Mode::plugin: return AvatarViewerGestures::none;
    }
    return AvatarViewerGestures::none;
}

bool contains(const std::vector<Option>& options, Option option)
{
    return std::find(options.begin(), options.end(), option) != options.end();
}

const char* surgicalMask = "surgical_mask_00";

} // namespace

// The row.

void AvatarCustomizationItemManager::selectItem(const std::string& id)
{
    // The selection changes before the callback runs, so a handler that looks at the row already
    // finds the new id.
    selectedItem = id;
    if (itemChoosed)
        itemChoosed(id);
}

void AvatarCustomizationItemManager::removeItemPressed(const std::string& id)
{
    if (removeItem)
        removeItem(id);
}

void AvatarCustomizationItemManager::performAction()
{
    if (actionHandler)
        actionHandler();
}

void AvatarCustomizationItemManager::handleDroppedImage(const cv::Mat& image)
{
    if (dndHandler)
        dndHandler(image);
}

void AvatarCustomizationItemManager::reload()
{
    if (itemsChanged)
        itemsChanged();
}

void AvatarCustomizationItemManager::refreshItemProgress(const std::string& id, const std::any& object,
                                                         std::optional<float> fraction)
{
    // Progress for an id that this row does not hold is dropped, and the view is not told to
    // reload.
    const auto item = std::find_if(items_.begin(), items_.end(), [&](const auto& entry) { return entry.id() == id; });
    if (item == items_.end())
        return;
    item->refreshProgress(object, fraction);
    reload();
}

// The provider.

std::shared_ptr<AvatarCustomizationProvider>
AvatarCustomizationProvider::create(std::shared_ptr<kit::AvatarModel> avatar)
{
    // Set-up is a separate step because it calls weak_from_this, which yields an empty pointer
    // until a shared_ptr owns the object. Called from the constructor, it would leave the haircut
    // callback with nothing to lock.
    std::shared_ptr<AvatarCustomizationProvider> provider(new AvatarCustomizationProvider(std::move(avatar)));
    provider->setUp();
    return provider;
}

AvatarCustomizationProvider::AvatarCustomizationProvider(std::shared_ptr<kit::AvatarModel> avatar)
    : avatar_(std::move(avatar)), animationManager_(animation::AnimationManager::create({}))
{
    if (!avatar_)
        throw std::invalid_argument("A customization provider needs an avatar");
    // The count must be at least 1: with 0, count - 1 would wrap round to the largest size_t.
    // Callers check that their list is not empty first. The result lies between 0 and count - 1.
    randomIndex = [](size_t count) {
        static std::random_device source;
        return std::uniform_int_distribution<size_t>(0, count - 1)(source);
    };
    downloadHaircut = [](const std::shared_ptr<kit::HaircutModel>& haircut) {
        return kit::HaircutManager::downloadHaircut(haircut);
    };
}

AvatarCustomizationProvider::~AvatarCustomizationProvider()
{
    std::cout << "deinit AvatarCustomizationProvider" << std::endl;
}

void AvatarCustomizationProvider::setUp()
{
    // The node comes first because the apply functions below write to it. Background and gestures
    // are left to setMode, as they need a viewer.
    avatarNode_ = AvatarModelLoader::avatarNode(avatar_);
    std::weak_ptr<AvatarCustomizationProvider> weak = weak_from_this();
    // The callback may outlive the provider, hence the weak pointer. A failed result leaves both
    // haircut lists unset, which later code treats as an empty hair row and no haircut to apply.
    kit::HaircutManager::getHaircuts(*avatar_, [weak](const auto& result) {
        const auto self = weak.lock();
        if (!self || !result.isSuccess())
            return;
        self->hairsData_ = result.value();
        std::vector<CustomizationItem> items;
        for (const auto& haircut : result.value())
            items.push_back(CustomizationHair(haircut));
        self->customizationHairsData_ = std::move(items);
    });
    const std::vector<Option> shown = options();
    // Hair is offered just for animated faces, so for other avatars the stored haircut and hair
    // colour are not applied here.
    if (contains(shown, Option::hair))
        applyHair();
    const AvatarSettings settings(*avatar_);
    avatarNode_->setAvatarEyeStyle(settings.eyeStyle());
    applyEyesAndGlasses();
    applyLipsAndMask();
    if (contains(shown, Option::emotion))
        if (const std::optional<std::string> emotion = settings.emotionID())
            animationManager_->currentAnimation = *emotion;
}

QString AvatarCustomizationProvider::analyticsCategory(Mode mode)
{
    switch (mode) {
    case Mode::onboarding: return "OnCustomization";
    case Mode::standard: return "3DCustomization";
    case Mode::ar: return "ARCustomization";
    case Mode::iMessage: return "iMCustomization";
    case Mode::plugin: return "PMCustomization";
    }
    return {};
}

void AvatarCustomizationProvider::logEvent(const QString& action, const std::optional<QString>& label) const
{
    AnalyticsProvider::logEvent(analyticsCategory(mode_), action, label);
}

bool AvatarCustomizationProvider::canAdd(const std::string& id) const
{
    return AvatarSettings(*avatar_).canAddContent(id);
}

bool AvatarCustomizationProvider::isAnimatedFace() const
{
    // An avatar without a response record counts as not animated.
    const auto record = avatar_->responseAvatarModel();
    return record && record->pipeline == "animated_face";
}

std::vector<Option> AvatarCustomizationProvider::arOptions() const
{
    std::vector<Option> options{Option::emotion};
    if (canAdd(surgicalMask))
        options.push_back(Option::mask);
    if (!isAnimatedFace() && AvatarSettings(*avatar_).eyeStyle()) {
        options.push_back(Option::eye);
        options.push_back(Option::eyeSclera);
    }
    // Index 1 is "glasses_00", the first real pair after "no_glasses". It stands for the whole
    // group: if it can be added, the option is offered, and items later checks each pair by
    // itself.
    if (canAdd(glassesItems().at(1).id()))
        options.push_back(Option::glasses);
    // The list closes with hair for an animated face and with lips for others, so the two are not
    // offered together. A face that is not animated, with an eye style, mask and glasses, gets
    // emotion, mask, eye, eyeSclera, glasses, lips.
    options.push_back(isAnimatedFace() ? Option::hair : Option::lips);
    return options;
}

std::vector<Option> AvatarCustomizationProvider::standardOptions() const
{
    std::vector<Option> options = arOptions();
    options.push_back(Option::background);
    options.push_back(Option::liveRecord);
    return options;
}

std::vector<Option> AvatarCustomizationProvider::pluginOptions() const
{
    std::vector<Option> options;
    if (canAdd(glassesItems().at(1).id()))
        options.push_back(Option::glasses);
    options.push_back(Option::background);
    options.push_back(Option::liveRecord);
    return options;
}

std::vector<Option> AvatarCustomizationProvider::options() const
{
    switch (mode_) {
    case Mode::onboarding:
    case Mode::standard: return standardOptions();
    case Mode::ar: return arOptions();
    case Mode::iMessage: return {Option::emotion};
    case Mode::plugin: return pluginOptions();
    }
    return {};
}

// The viewer.

void AvatarCustomizationProvider::setViewer(std::weak_ptr<SCN3DAvatarViewer> viewer)
{
    // The viewer is held weakly here and by the animation target, so the provider does not keep it
    // alive. Nothing is sent to it yet; that happens in attachViewer.
    viewer_ = viewer;
    animationTarget_ = std::make_shared<animation::SceneViewerTarget>(std::weak_ptr<SCNAvatarViewer>(viewer.lock()));
}

void AvatarCustomizationProvider::attachViewer()
{
    if (const auto viewer = viewer_.lock()) {
        viewer->allowedGestures = allowedGestures_;
        viewer->setAvatarNode(avatarNode_);
    }
    animationManager_->setViewer(animationTarget_);
}

void AvatarCustomizationProvider::setMode(Mode mode)
{
    // The mode has to be stored first, since options reads it when the viewer settings are applied
    // at the end.
    mode_ = mode;
    attachViewer();
    allowedGestures_ = gesturesFor(mode);
    // attachViewer has just given the viewer the gestures held before the switch, so the new ones
    // are written here.
    if (const auto viewer = viewer_.lock())
        viewer->allowedGestures = allowedGestures_;
    applyViewerSettings();
}

void AvatarCustomizationProvider::applyViewerSettings()
{
    applyBackground();
    if (contains(options(), Option::holiday))
        applyHolidayMode();
}

void AvatarCustomizationProvider::applyBackground()
{
    AvatarSettings settings(*avatar_);
    // A stored colour without a stored picture is kept: a random picture is picked only when neither is stored.
    if (!settings.backgroundID() && !settings.backgroundColor() && !backgroundItems().empty())
        settings.setBackgroundID(backgroundItems().at(randomIndex(backgroundItems().size())).id());
    const auto viewer = viewer_.lock();
    if (!viewer)
        return;
    // A stored picture takes precedence over a stored colour. The colour is shown fully opaque,
    // whatever alpha was saved. A picture picked at random above has been saved even when no
    // viewer was there to show it.
    if (const std::optional<std::string> id = settings.backgroundID())
        viewer->setAvatarBackgroundId(*id);
    else if (const std::optional<RGBColor> colour = settings.backgroundColor())
        viewer->setAvatarBackgroundColor(
            scene::Vec4{float(colour->red), float(colour->green), float(colour->blue), 1.0f});
}

void AvatarCustomizationProvider::applyHolidayMode()
{
    // The switch is read from the settings, so callers must store the new value before calling
    // this.
    const bool on = AvatarSettings(*avatar_).holidayMode();
    if (const auto viewer = viewer_.lock())
        viewer->setHolidayMode(on);
    avatarNode_->setHat(on ? std::optional<std::string>("hat") : std::nullopt);
}

// The node.

void AvatarCustomizationProvider::applyHair()
{
    const AvatarSettings settings(*avatar_);
    avatarNode_->avatarHairColor = settings.hairColor();
    avatarNode_->updateHairColor();
    const std::optional<std::string> id = settings.haircutID();
    // The colour is already applied at this point. The haircut itself has to wait until the list
    // has arrived, and an id that is not in the list leaves the node's haircut alone.
    if (!hairsData_ || !id)
        return;
    for (const auto& haircut : *hairsData_)
        if (haircut->identity == *id) {
            avatarNode_->setHaircut(*haircut->plyItem);
            return;
        }
}

void AvatarCustomizationProvider::applyEyesAndGlasses()
{
    const AvatarSettings settings(*avatar_);
    avatarNode_->avatarEyeColor = settings.eyeColor();
    avatarNode_->updateEyeColor();
    avatarNode_->setAvatarScleraColor(settings.scleraColor());
    // The ids come straight from the settings, so they are not written back. The glasses colour is
    // set after the glasses node is in place and then pushed to it, because setGlasses updates the
    // colour with whatever value the node held before.
    setGlasses(settings.glassesID(), false);
    avatarNode_->glassesColor = settings.glassesColor();
    avatarNode_->updateGlassesColor();
}

void AvatarCustomizationProvider::applyLipsAndMask()
{
    const AvatarSettings settings(*avatar_);
    avatarNode_->setAvatarLipsColor(settings.lipsColor());
    setMask(settings.maskID(), false);
}

void AvatarCustomizationProvider::setGlasses(const std::optional<std::string>& id, bool persist)
{
    if (persist)
        AvatarSettings(*avatar_).setGlassesID(id);
    // The old node is detached before the pointer is replaced; afterwards nothing here could reach
    // it and two pairs would stay on the head. With no id, or no node for the id, the face is left
    // without glasses and glassesNode still refers to the detached node, so the next call can use
    // it.
    avatarNode_->glassesNode->removeFromParent();
    if (!id)
        return;
    if (auto node = avatarNode_->accessoryNode(*id)) {
        avatarNode_->glassesNode = node;
        avatarNode_->applyGlassesShader();
        avatarNode_->updateGlassesColor();
        avatarNode_->headNode->addChild(node);
    }
}

void AvatarCustomizationProvider::setMask(const std::optional<std::string>& id, bool persist)
{
    if (persist)
        AvatarSettings(*avatar_).setMaskID(id);
    // Same order as for glasses: detach, then replace. A mask needs no shader or colour step.
    avatarNode_->maskNode->removeFromParent();
    if (!id)
        return;
    if (auto node = avatarNode_->accessoryNode(*id)) {
        avatarNode_->maskNode = node;
        avatarNode_->headNode->addChild(node);
    }
}

void AvatarCustomizationProvider::setHaircut(const std::string& id, bool persist)
{
    // The choice is saved before any lookup, so it is kept even if the haircut list has not
    // arrived or the download fails.
    if (persist)
        AvatarSettings(*avatar_).setHaircutID(id);
    if (!hairsData_ || hairsData_->empty())
        return;
    const auto found = std::find_if(hairsData_->begin(), hairsData_->end(),
                                    [&](const auto& haircut) { return haircut->identity == id; });
    if (found == hairsData_->end())
        return;
    const std::shared_ptr<kit::HaircutModel> haircut = *found;
    if (haircut->isDownloaded()) {
        avatarNode_->setHaircut(*haircut->plyItem);
        return;
    }
    // The download shows its progress in the hair row, so it waits until that row exists.
    const auto row = customizationItemManagers_.find(Option::hair);
    // Without a hair row no download starts, though the id has already been saved if that was
    // asked for.
    if (row == customizationItemManagers_.end() || !downloadHaircut)
        return;
    const std::shared_ptr<kit::HaircutTask> task = downloadHaircut(haircut);
    if (!task)
        return;
    // The row and the provider may both be gone before the download ends, so the callbacks hold
    // them weakly and check each one separately.
    std::weak_ptr<AvatarCustomizationItemManager> manager = row->second;
    std::weak_ptr<AvatarCustomizationProvider> weak = weak_from_this();
    task->progress([manager, id](const kit::HaircutTask::TaskProgress& progress) {
        // The empty object keeps the row's present model and changes just the fraction: 45 percent
        // is reported as 0.45.
        if (const auto hairRow = manager.lock())
            hairRow->refreshItemProgress(id, {}, float(progress.percent) / 100.0f);
    });
    task->completion([weak, manager, id](const kit::Result<std::shared_ptr<kit::HaircutModel>>& result) {
        const auto self = weak.lock();
        if (!self || !result.isSuccess() || !result.value())
            return;
        const std::shared_ptr<kit::HaircutModel>& downloaded = result.value();
        // The user may have picked something else in the meantime. If A is still loading when B is
        // chosen, the stored id is B, so A's arrival updates its entry in the row but does not
        // change the hair.
        if (AvatarSettings(*self->avatar_).haircutID() == id)
            self->avatarNode_->setHaircut(*downloaded->plyItem);
        if (const auto hairRow = manager.lock())
            hairRow->refreshItemProgress(id, downloaded, 1.0f);
    });
}

// The rows.

std::vector<CustomizationItem> AvatarCustomizationProvider::items(Option option) const
{
    switch (option) {
    case Option::emotion: {
        const auto record = avatar_->responseAvatarModel();
        // Avatars of this subtype get the icon emotions first, followed by the emoji ones; others
        // get the emoji list alone.
        if (record && record->pipelineSubtype == "vendrill/mobile_with_bones") {
            std::vector<CustomizationItem> list = emotionItems();
            list.insert(list.end(), emojiEmotionItems().begin(), emojiEmotionItems().end());
            return list;
        }
        return emojiEmotionItems();
    }
    // Empty until the haircut list has arrived.
    case Option::hair: return customizationHairsData_.value_or(std::vector<CustomizationItem>{});
    case Option::eye: return eyeItems();
    case Option::glasses: {
        std::vector<CustomizationItem> list;
        for (const CustomizationItem& item : glassesItems())
            if (canAdd(item.id()))
                list.push_back(item);
        return list;
    }
    case Option::background: {
        std::vector<CustomizationItem> list;
        if (const auto user = backgroundOwner())
            for (const std::string& id : user->backgroundIDs()) {
                std::optional<std::string> thumbnail;
                try {
                    thumbnail = backgroundThumbnailURL(id);
                } catch (const std::exception&) {
                    continue; // an id that cannot name a file
                }
                list.push_back(CustomizationBackground(id, id, thumbnail, std::nullopt, std::nullopt));
            }
        // The reversal covers just the user's pictures, since the built-in ones are added
        // afterwards. Stored ids a, b give b, a, bg1 up to bg10.
        std::reverse(list.begin(), list.end());
        list.insert(list.end(), backgroundItems().begin(), backgroundItems().end());
        return list;
    }
    default: return {};
    }
}

std::optional<std::string> AvatarCustomizationProvider::selectedItemID(Option option) const
{
    const AvatarSettings settings(*avatar_);
    switch (option) {
    case Option::emotion: return settings.emotionID();
    case Option::hair: return settings.haircutID();
    case Option::eye: return settings.eyeTextureID();
    // No stored glasses are shown as the "no_glasses" entry being selected; the other options
    // report no selection instead.
    case Option::glasses: return settings.glassesID().value_or("no_glasses");
    case Option::background: return settings.backgroundID();
    default: return std::nullopt;
    }
}

RGBColor AvatarCustomizationProvider::itemColor(Option option) const
{
    const AvatarSettings settings(*avatar_);
    switch (option) {
    case Option::hair: return settings.hairColor();
    case Option::lips: return settings.lipsColor();
    case Option::eye: return settings.eyeColor();
    case Option::eyeSclera: return settings.scleraColor();
    // The fallback colours for glasses and background are for display in the row and are not
    // stored, so the settings still tell an unset colour from a chosen one.
    case Option::glasses: return settings.glassesColor().value_or(rgb255(62, 58, 58));
    case Option::background: return settings.backgroundColor().value_or(rgb255(199, 0, 57));
    default: return rgb255(214, 194, 63);
    }
}

std::shared_ptr<AvatarCustomizationItemManaging> AvatarCustomizationProvider::itemManager(Option option)
{
    return customizationItemManager(option);
}

std::shared_ptr<AvatarCustomizationItemManager> AvatarCustomizationProvider::customizationItemManager(Option option)
{
    // A row is created once per option and then reused. On reuse its colour and selection are read
    // again, but its items are not; refresh does that.
    if (const auto found = customizationItemManagers_.find(option); found != customizationItemManagers_.end()) {
        found->second->itemColor_ = toQColor(itemColor(option));
        found->second->selectedItem = selectedItemID(option);
        return found->second;
    }
    auto manager = std::make_shared<AvatarCustomizationItemManager>(option);
    manager->items_ = items(option);
    manager->colorAvailable = option == Option::hair || option == Option::lips || option == Option::eye ||
                              option == Option::glasses || option == Option::background;
    manager->selectionColor_ = toQColor(color(option));
    manager->itemColor_ = toQColor(itemColor(option));
    manager->selectedItem = selectedItemID(option);
    if (option == Option::background)
        manager->actionTitle_ = QObject::tr("Add picture");
    // The provider owns the rows through its map, and a row owns these callbacks. A strong pointer
    // to either one inside them would form a cycle, and neither would be freed.
    std::weak_ptr<AvatarCustomizationProvider> weak = weak_from_this();
    std::weak_ptr<AvatarCustomizationItemManager> row = manager;
    manager->itemChoosed = [weak](const std::string& id) {
        if (const auto self = weak.lock())
            self->itemChosen(id);
    };
    manager->removeItem = [weak, row](const std::string& id) {
        const auto self = weak.lock();
        const auto manager = row.lock();
        if (self && manager)
            self->itemRemoved(*manager, id);
    };
    manager->actionHandler = [weak, row] {
        const auto self = weak.lock();
        const auto manager = row.lock();
        if (self && manager)
            self->actionPressed(*manager);
    };
    manager->dndHandler = [weak, row](const cv::Mat& image) {
        const auto self = weak.lock();
        const auto manager = row.lock();
        if (self && manager)
            self->imageDropped(*manager, image);
    };
    // Being in the map is also what allows setHaircut to start a download, as it looks for the
    // hair row there.
    customizationItemManagers_[option] = manager;
    return manager;
}

void AvatarCustomizationProvider::refresh(AvatarCustomizationItemManager& manager)
{
    // Items and selection are both read anew before the view is told, so it does not draw a new
    // list with an old selection.
    manager.items_ = items(manager.option());
    manager.selectedItem = selectedItemID(manager.option());
    manager.reload();
}

void AvatarCustomizationProvider::chooseBackground(const std::string& id)
{
    AvatarSettings settings(*avatar_);
    settings.setBackgroundID(id);
    // Choosing a picture clears the stored colour, so after this the row's colour falls back to
    // its default. The row is not touched here; callers that change the list refresh it
    // themselves.
    settings.setBackgroundColor(std::nullopt);
    if (const auto viewer = viewer_.lock())
        viewer->setAvatarBackgroundId(id);
}

void AvatarCustomizationProvider::itemChosen(const std::string& id)
{
    // Ids name files and resources; one that could reach outside its folder is refused.
    if (!isSafeItemID(id) && currentConfigurationOption != Option::hair)
        return;
    const QString label = QString::fromStdString(id);
    // The action follows the current option, not the row that sent the id, so optionSelected must
    // have run for that row's option beforehand. For lips or eyeSclera the id is ignored.
    switch (currentConfigurationOption) {
    case Option::emotion:
        logEvent("emotionIDChanged", label);
        AvatarSettings(*avatar_).setEmotionID(id);
        animationManager_->playAnimation(id, true);
        break;
    case Option::hair:
        logEvent("hairIDChanged", label);
        setHaircut(id, true);
        break;
    case Option::eye:
        logEvent("eyeIDChanged", label);
        AvatarSettings(*avatar_).setEyeTextureID(id);
        break;
    case Option::glasses:
        logEvent("glassesIDChanged", label);
        setGlasses(id, true);
        break;
    case Option::background:
        logEvent("backgroundIDChanged", label);
        chooseBackground(id);
        break;
    default: break;
    }
}

void AvatarCustomizationProvider::itemRemoved(AvatarCustomizationItemManager& manager, const std::string& id)
{
    if (currentConfigurationOption != Option::background)
        return;
    logEvent("removeCustomBackgroundPressed");
    const auto user = backgroundOwner();
    if (!user)
        return; // nothing of the user's to remove, and the built-in pictures stay
    // The picture is removed before the list is built, so the random replacement cannot be the one
    // just deleted. If another picture was selected, the background stays as it is.
    user->removeBackground(id);
    if (manager.selectedItem == id) {
        const std::vector<CustomizationItem> left = items(manager.option());
        if (!left.empty())
            chooseBackground(left.at(randomIndex(left.size())).id());
    }
    refresh(manager);
}

void AvatarCustomizationProvider::actionPressed(AvatarCustomizationItemManager& manager)
{
    // For hair, eyes and glasses a press is just logged here; for the background it goes on to add
    // a picture.
    switch (currentConfigurationOption) {
    case Option::hair: logEvent("showHairColorPressed"); return;
    case Option::eye: logEvent("showEyeColorPressed"); return;
    case Option::glasses: logEvent("showGlassesColorPressed"); return;
    case Option::background: break;
    default: return;
    }
    logEvent("addCustomBackgroundPressed");
    const std::optional<std::string> path = openImageFile ? openImageFile() : std::nullopt;
    if (!path || path->empty())
        return;
    cv::Mat image;
    try {
        image = cv::imread(*path, cv::IMREAD_COLOR); // turned upright by its orientation tag
    } catch (const cv::Exception&) {
    }
    // Covers both kinds of failure: imread returns an empty image for a file it cannot read, and
    // an exception leaves the image as it was, also empty.
    if (image.empty())
        return;
    logEvent("customBackgroundChoosed");
    addBackground(manager, image);
}

void AvatarCustomizationProvider::imageDropped(AvatarCustomizationItemManager& manager, const cv::Mat& image)
{
    if (currentConfigurationOption != Option::background)
        return;
    logEvent("addDNDCustomBackgroundPressed");
    addBackground(manager, image);
}

void AvatarCustomizationProvider::addBackground(AvatarCustomizationItemManager& manager, const cv::Mat& image)
{
    const auto user = backgroundOwner();
    if (!user)
        return;
    const std::optional<std::string> id = user->addBackground(image);
    if (!id) {
        // Nothing was kept: the list and the selection stay as they were.
        std::cerr << "The picture could not be kept as a background" << std::endl;
        return;
    }
    // The id is stored first because refresh takes the selection from the settings; the other way
    // round, the row would show the new picture but mark the old one.
    chooseBackground(*id);
    refresh(manager);
}

void AvatarCustomizationProvider::optionSelected(Option option)
{
    AvatarSettings settings(*avatar_);
    switch (option) {
    case Option::holiday:
        // Stored before it is applied, since applyHolidayMode reads the setting.
        settings.setHolidayMode(!settings.holidayMode());
        applyHolidayMode();
        return;
    case Option::mask: {
        logEvent("Mask");
        const std::optional<std::string> stored = settings.maskID();
        // Works as a switch: with nothing stored or "no_mask" the surgical mask goes on, and any
        // other stored mask is replaced by "no_mask". Off is saved as an id, not as an empty
        // setting.
        setMask(!stored || *stored == "no_mask" ? surgicalMask : "no_mask", true);
        return;
    }
    case Option::liveRecord: SettingsManager::setFaceARMode(!SettingsManager::faceARMode()); return;
    case Option::lips:
    // These two become the current option without opening the drawer, and itemConfigurationOption
    // keeps its earlier value.
    case Option::eyeSclera: currentConfigurationOption = option; return;
    default:
        // While showDrawer runs, itemConfigurationOption already holds the new option but
        // currentConfigurationOption still holds the previous one. Code called from the delegate
        // at that moment has to rely on the first or on the argument.
        itemConfigurationOption = option;
        if (const auto delegate = coordinator.lock())
            delegate->showDrawer(option);
        currentConfigurationOption = option;
        return;
    }
}

} // namespace plumora
