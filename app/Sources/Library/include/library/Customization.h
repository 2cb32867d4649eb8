#pragma once

// The vocabulary of the customization drawer: its option tiles, the items of an option's row, and the built-in
// catalogues of emotions, glasses, eye textures and backgrounds.

#include "kit/AvatarModel.h"
#include "viewer/TextureRecolouring.h"

#include <any>
#include <memory>
#include <optional>
#include <string>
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

/// One item of a drawer row, a plain value. Only hair items carry a haircut and change on `refreshProgress`.
struct CustomizationItem {
    enum class Kind { eye, glasses, emotion, background, hair };

    /// An eye, glasses, emotion or background item: removable only for a background whose id is longer than 10
    /// characters (the user's own), downloaded from the start.
    static CustomizationItem make(Kind kind, std::string title, std::string id, std::optional<std::string> imageURL,
                                  std::optional<std::string> emoji, std::optional<std::string> image);
    /// The drawer item of one of the avatar's haircuts.
    static CustomizationItem hair(std::shared_ptr<kit::HaircutModel> haircut);

    Kind kind = Kind::emotion;
    std::string title;
    std::string id;
    std::optional<std::string> imageURL; ///< a picture file to load
    std::optional<std::string> emoji;
    std::optional<std::string> image; ///< the name of a picture of the application's bundle
    bool canBeRemoved = false;
    DownloadingProgress progress;
    std::shared_ptr<kit::HaircutModel> haircut;

    /// Hair items: a haircut in `object` replaces theirs; the percent is taken as given and the files are asked
    /// again whether they are there. Other items do not change.
    void refreshProgress(const std::any& object, std::optional<float> percent);
};

const std::vector<CustomizationItem>& emotionItems();
const std::vector<CustomizationItem>& emojiEmotionItems();
const std::vector<CustomizationItem>& eyeItems();
const std::vector<CustomizationItem>& glassesItems();
const std::vector<CustomizationItem>& backgroundItems();

} // namespace plumora
