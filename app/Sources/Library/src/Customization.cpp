/*
 * Supplies the fixed data behind the customization rows: a colour and a label key for an option,
 * and the built-in emotions, glasses and backgrounds. It also builds the items themselves, which
 * share one set of properties and are held in a variant inside CustomizationItem, so callers can
 * read an id or report download progress without knowing the kind of item. The built-in lists are
 * made on first use and then handed out by reference, so a caller that wants to filter or extend
 * one has to copy it.
 */
#include "library/Customization.h"

#include "library/ColorArchive.h"

#include <cstdio>

namespace plumora {

RGBColor color(AvatarCustomizationOption option)
{
    using O = AvatarCustomizationOption;
    switch (option) {
    case O::holiday: return {84 / 255.0, 9 / 255.0, 71 / 255.0, 1};
    case O::emotion:
    case O::hair: return colorFromHex(0xEA6E22);
    case O::beard: return {0, 0, 0, 1};
    case O::lips: return colorFromHex(0xEFAE21);
    case O::eye: return colorFromHex(0xEC8922);
    case O::eyeSclera:
    case O::glasses:
    case O::mask: return colorFromHex(0xEEA320);
    case O::gender: return {160 / 255.0, 106 / 255.0, 247 / 255.0, 1};
    case O::background: return colorFromHex(0xEFBB21);
    case O::liveRecord: return colorFromHex(0xFEE033);
    case O::feedback: return {234 / 255.0, 110 / 255.0, 34 / 255.0, 1};
    }
    // Reached when the value matches none of the cases above; the result is opaque black, the same
    // as for beards.
    return {0, 0, 0, 1};
}

const char* labelKey(AvatarCustomizationOption option)
{
    using O = AvatarCustomizationOption;
    switch (option) {
    case O::holiday: return "viewer.holiday";
    case O::emotion: return "viewer.emotions";
    case O::hair: return "viewer.hair";
    case O::beard: return "viewer.beards";
    case O::lips: return "viewer.lips";
    case O::eye: return "viewer.eyes";
    case O::eyeSclera: return "viewer.eyesSclera";
    case O::glasses: return "viewer.glasses";
    case O::mask: return "viewer.mask";
    case O::gender: return "viewer.gender";
    case O::background: return "viewer.background";
    case O::liveRecord: return "viewer.record";
    case O::feedback: return "viewer.feedback";
    }
    return "";
}

// The three options excluded here are the ones that optionSelected in the provider treats as plain
// on/off switches, without making them the current option.
bool isSegmentOption(AvatarCustomizationOption option)
{
    using O = AvatarCustomizationOption;
    return option != O::holiday && option != O::mask && option != O::liveRecord;
}

// The last values mark the item as not removable and its progress as complete, because a built-in
// item has nothing to download.
BuiltInCustomizationItem::BuiltInCustomizationItem(std::string title, std::string id,
                                                   std::optional<std::string> imageURL,
                                                   std::optional<std::string> emoji, std::optional<std::string> image)
    : CustomizationItemProperties{std::move(title), std::move(id), std::move(imageURL), std::move(emoji),
                                  std::move(image), false,         {1.0f, true}}
{}

CustomizationBackground::CustomizationBackground(std::string title, std::string id, std::optional<std::string> imageURL,
                                                 std::optional<std::string> emoji, std::optional<std::string> image)
    : BuiltInCustomizationItem(std::move(title), std::move(id), std::move(imageURL), std::move(emoji), std::move(image))
{
    // The length of the id tells the user's pictures from the built-in ones. The longest built-in
    // id, "bg10", has 4 characters, so none of those can be removed; an id needs at least 11. The
    // member is read through this because the parameter of the same name has already been moved
    // from.
    canBeRemoved = this->id.size() > 10;
}

CustomizationHair::CustomizationHair(std::string title, std::string id, std::shared_ptr<kit::HaircutModel> haircut,
                                     std::optional<std::string> imageURL, std::optional<std::string> emoji,
                                     std::optional<std::string> image, bool canBeRemoved, DownloadingProgress progress)
    : CustomizationItemProperties{std::move(title), std::move(id),    std::move(imageURL),
                                  std::move(emoji), std::move(image), canBeRemoved,
                                  progress},
      haircut(std::move(haircut))
{}

// The haircut must not be null, as its fields are read at once. It is passed on as a copy: moving
// it could empty the pointer before the other arguments have read it, since their order of
// evaluation is not fixed.
CustomizationHair::CustomizationHair(std::shared_ptr<kit::HaircutModel> haircut)
    : CustomizationHair("", haircut->identity, haircut, haircut->previewFileURL, std::nullopt, std::nullopt, false,
                        {std::nullopt, haircut->isDownloaded()})
{}

void CustomizationHair::refreshProgress(const std::any& object, std::optional<float> percent)
{
    // The pointer form of any_cast yields null for an empty or different object instead of
    // throwing. Progress reports pass an empty object and keep the present model; the finished
    // download passes a new model, which replaces it.
    if (const auto* model = std::any_cast<std::shared_ptr<kit::HaircutModel>>(&object); model && *model)
        haircut = *model;
    // Whether the item counts as downloaded comes from the model, not from the percentage, so a
    // report of 1.0 alone does not complete it.
    progress = {percent, haircut && haircut->isDownloaded()};
}

void CustomizationItem::refreshProgress(const std::any& object, std::optional<float> percent)
{
    std::visit([&](auto& item) { item.refreshProgress(object, percent); }, value_);
}

std::shared_ptr<kit::HaircutModel> CustomizationItem::haircut() const
{
    const auto* hair = std::get_if<CustomizationHair>(&value_);
    return hair ? hair->haircut : nullptr;
}

const CustomizationItemProperties& CustomizationItem::properties() const
{
    // The explicit return type makes the lambda return a reference to the shared base of whichever
    // item is held. Without it the result would be a copy, of a different type for each
    // alternative.
    return std::visit([](const auto& item) -> const CustomizationItemProperties& { return item; }, value_);
}

namespace {

std::vector<CustomizationItem> makeEmotionItems()
{
    const std::pair<const char*, const char*> entries[] = {
        {"kiss", "kissEmotionIcon"},       {"angry_bite", "angryEmotionIcon"},   {"sorrow", "sadEmotionIcon"},
        {"crazy", "lunaticEmotionIcon"},   {"angry", "angry2EmotionIcon"},       {"sleep", "sleepEmotionIcon"},
        {"nodding", "noddingEmotionIcon"}, {"eyes_up", "wearyEmotionIcon"},      {"lunatic", "crazyEmotionIcon"},
        {"blink", "winkEmotionIcon"},      {"smile", "funnyEmotionIcon"},        {"nono", "nopeEmotionIcon"},
        {"lips", "mehEmotionIcon"},        {"happy_sad", "smile_sadEmotionIcon"}};
    std::vector<CustomizationItem> items;
    // The id is what gets stored and played, while the icon name is just for display. The two can
    // differ, as with "crazy" and "lunaticEmotionIcon", so neither may be derived from the other.
    for (const auto& [id, icon] : entries)
        items.push_back(CustomizationEmotion("", id, std::nullopt, std::nullopt, icon));
    return items;
}

std::vector<CustomizationItem> makeEmojiEmotionItems()
{
    const std::pair<const char*, const char*> entries[] = {
        {"fbx_head_smile", "\U0001F642"},  {"fbx_head_wink", "\U0001F609"}, {"fbx_head_fear", "\U0001F631"},
        {"ohshit", "\U0001F92C"},          {"victory_idle", "\U0001F632"},  {"no", "\U0001F61A"},
        {"mouth_left_right", "\U0001F615"}};
    std::vector<CustomizationItem> items;
    for (const auto& [id, emoji] : entries)
        items.push_back(CustomizationEmotion("", id, std::nullopt, emoji, std::nullopt));
    return items;
}

std::vector<CustomizationItem> makeGlassesItems()
{
    // This entry has to stay first: the provider takes the item at index 1 as the first real pair
    // of glasses, and uses the id "no_glasses" as the selection when nothing is stored.
    std::vector<CustomizationItem> items{
        CustomizationGlasses("No Glasses", "no_glasses", std::nullopt, std::nullopt, "no_glasses")};
    for (int n = 0; n <= 15; ++n) {
        char number[12];
        std::snprintf(number, sizeof number, "%02d", n);
        // For n = 7 the title is "Glasses 7", the id "glasses_07" and the image "glasses07"; the
        // title has no leading zero and the image no underscore.
        items.push_back(CustomizationGlasses("Glasses " + std::to_string(n), std::string("glasses_") + number,
                                             std::nullopt, std::nullopt, std::string("glasses") + number));
    }
    return items;
}

std::vector<CustomizationItem> makeBackgroundItems()
{
    std::vector<CustomizationItem> items;
    for (int n = 1; n <= 10; ++n) {
        const std::string id = "bg" + std::to_string(n);
        items.push_back(CustomizationBackground(id, id, std::nullopt, std::nullopt, "preview_bg_" + std::to_string(n)));
    }
    return items;
}
} // namespace

const std::vector<CustomizationItem>& emotionItems()
{
    static const auto items = makeEmotionItems();
    return items;
}
const std::vector<CustomizationItem>& emojiEmotionItems()
{
    static const auto items = makeEmojiEmotionItems();
    return items;
}
const std::vector<CustomizationItem>& eyeItems()
{
    static const std::vector<CustomizationItem> items;
    return items;
}
const std::vector<CustomizationItem>& glassesItems()
{
    static const auto items = makeGlassesItems();
    return items;
}
const std::vector<CustomizationItem>& backgroundItems()
{
    static const auto items = makeBackgroundItems();
    return items;
}

} // namespace plumora
