#pragma once

// The vocabulary of the customization drawer: its option tiles, the items of an option's row, and the built-in
// catalogues of emotions, glasses, eye textures and backgrounds.

#include "kit/AvatarModel.h"
#include "viewer/TextureRecolouring.h"

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace plumora {

enum class AvatarCustomizationOption {
    holiday,
    emotion,
    hair,
    beard,
    lips,
    eye,
    eyeSclera,
    glasses,
    mask,
    gender,
    background,
    liveRecord,
    feedback
};

/// The tile's colour while selected.
RGBColor color(AvatarCustomizationOption option);
/// The key of the tile's localised label, such as "viewer.emotions".
const char* labelKey(AvatarCustomizationOption option);
/// Whether the drawer shows the option among its segments (not holiday, mask, live recording).
bool isSegmentOption(AvatarCustomizationOption option);

struct DownloadingProgress {
    std::optional<float> percent; ///< 1 when complete; none when no fraction was reported
    bool isDownloaded = false;
    bool operator==(const DownloadingProgress&) const = default;
};

/// The seven properties that the drawer, the item manager and the provider read of every item.
struct CustomizationItemProperties {
    std::string title;
    std::string id;
    std::optional<std::string> imageURL; ///< a picture file to load
    std::optional<std::string> emoji;
    std::optional<std::string> image; ///< the name of a picture of the application's bundle
    bool canBeRemoved = false;
    DownloadingProgress progress;
};

/// An item downloaded from the start, which no refresh changes and the user cannot remove.
struct BuiltInCustomizationItem : CustomizationItemProperties {
    BuiltInCustomizationItem(std::string title, std::string id, std::optional<std::string> imageURL,
                             std::optional<std::string> emoji, std::optional<std::string> image);
    void refreshProgress(const std::any&, std::optional<float>) {}
};

struct CustomizationEye : BuiltInCustomizationItem {
    using BuiltInCustomizationItem::BuiltInCustomizationItem;
};

struct CustomizationGlasses : BuiltInCustomizationItem {
    using BuiltInCustomizationItem::BuiltInCustomizationItem;
};

struct CustomizationEmotion : BuiltInCustomizationItem {
    using BuiltInCustomizationItem::BuiltInCustomizationItem;
};

/// Removable when its id is longer than 10 characters: the user's own backgrounds have long generated ids, the
/// built-in ones are "bg1" to "bg10".
struct CustomizationBackground : BuiltInCustomizationItem {
    CustomizationBackground(std::string title, std::string id, std::optional<std::string> imageURL,
                            std::optional<std::string> emoji, std::optional<std::string> image);
};

/// One of the avatar's haircuts, with the kit's record of it.
struct CustomizationHair : CustomizationItemProperties {
    CustomizationHair(std::string title, std::string id, std::shared_ptr<kit::HaircutModel> haircut,
                      std::optional<std::string> imageURL, std::optional<std::string> emoji,
                      std::optional<std::string> image, bool canBeRemoved, DownloadingProgress progress);
    /// The drawer's item of a haircut: no title, the haircut's identity and preview, no percent yet.
    explicit CustomizationHair(std::shared_ptr<kit::HaircutModel> haircut);

    /// A haircut in `object` replaces the item's; the percent is taken as given and the haircut's files are asked
    /// again whether they are there.
    void refreshProgress(const std::any& object, std::optional<float> percent);

    std::shared_ptr<kit::HaircutModel> haircut;
};

/// One item of a drawer row, of any of the five kinds, a plain value that copies its kind along.
class CustomizationItem {
public:
    using Value = std::variant<CustomizationEye, CustomizationGlasses, CustomizationEmotion, CustomizationBackground,
                               CustomizationHair>;

    template <class Kind>
    requires std::is_constructible_v<Value, Kind> CustomizationItem(Kind item)
        : value_(std::move(item)) // NOLINT(google-explicit-constructor): any kind is an item
    {}

    const std::string& title() const { return properties().title; }
    const std::string& id() const { return properties().id; }
    const std::optional<std::string>& imageURL() const { return properties().imageURL; }
    const std::optional<std::string>& emoji() const { return properties().emoji; }
    const std::optional<std::string>& image() const { return properties().image; }
    bool canBeRemoved() const { return properties().canBeRemoved; }
    const DownloadingProgress& progress() const { return properties().progress; }
    /// Only hair items change.
    void refreshProgress(const std::any& object, std::optional<float> percent);

    const Value& value() const { return value_; }
    /// The hair item's haircut; none for the other kinds.
    std::shared_ptr<kit::HaircutModel> haircut() const;

private:
    const CustomizationItemProperties& properties() const;

    Value value_;
};

const std::vector<CustomizationItem>& emotionItems();
const std::vector<CustomizationItem>& emojiEmotionItems();
const std::vector<CustomizationItem>& eyeItems();
const std::vector<CustomizationItem>& glassesItems();
const std::vector<CustomizationItem>& backgroundItems();

} // namespace plumora
