#pragma once

// The application's own state of one avatar: the user's customization choices, kept in the shared settings suite
// under keys made of the avatar code and a suffix ("<code>_glassesID"), and the values the generator predicted from
// the photo, read afresh from the avatar's "model.json" at every access.

#include "kit/AvatarModel.h"
#include "viewer/TextureRecolouring.h"

#include <optional>
#include <string>
#include <vector>

namespace plumora {

/// A colour as the generator writes it: components 0 to 255, each 128 when its member is missing.
struct AvatarColor {
    std::int64_t red = 128, green = 128, blue = 128;
    RGBColor color() const { return {red / 255.0, green / 255.0, blue / 255.0, 1}; }
};

/// The avatar's "model.json"; a member that is missing or of another type stays none.
struct ModelInfo {
    std::optional<std::string> predictedGender;
    std::optional<float> genderConfidence;
    std::optional<std::string> predictedHaircut;
    std::optional<AvatarColor> predictedSkinColor;
    std::optional<AvatarColor> predictedHairColor;
    std::optional<AvatarColor> predictedEyeColor;
    std::optional<AvatarColor> predictedScleraColor;
    std::optional<AvatarColor> predictedLipsColor;

    /// Nothing when the file cannot be read or is not a JSON object.
    static std::optional<ModelInfo> read(const std::string& path);
};

/// Whether an id can name a file or resource: not empty, no "/", no "..".
bool isSafeItemID(const std::string& id);

/// The choices and predictions of one avatar. Keeps no state of its own: every read goes to the suite or the folder.
class AvatarSettings {
public:
    explicit AvatarSettings(const kit::AvatarModel& avatar);

    std::optional<std::string> emotionID() const; ///< "kiss" when missing
    void setEmotionID(const std::optional<std::string>& id);
    std::string eyeTextureID() const; ///< "eyes" when missing
    void setEyeTextureID(const std::string& id);
    std::optional<std::string> glassesID() const; ///< "glasses_02" when missing
    void setGlassesID(const std::optional<std::string>& id);
    std::optional<std::string> maskID() const;
    void setMaskID(const std::optional<std::string>& id);
    RGBColor eyeColor() const;
    void setEyeColor(const RGBColor& color);
    bool eyeStyle() const; ///< true when missing
    void setEyeStyle(bool on);
    RGBColor scleraColor() const;
    void setScleraColor(const RGBColor& color);
    std::optional<RGBColor> glassesColor() const;
    void setGlassesColor(const std::optional<RGBColor>& color);
    RGBColor lipsColor() const;
    void setLipsColor(const RGBColor& color);
    /// The stored choice, else the predicted haircut, else none.
    std::optional<std::string> haircutID() const;
    void setHaircutID(const std::optional<std::string>& id);
    RGBColor hairColor() const;
    void setHairColor(const RGBColor& color);
    std::optional<float> feedbackRating() const;
    void setFeedbackRating(std::optional<float> rating);
    std::optional<std::string> backgroundID() const;
    void setBackgroundID(const std::optional<std::string>& id);
    std::optional<RGBColor> backgroundColor() const;
    void setBackgroundColor(const std::optional<RGBColor>& color);
    std::vector<std::string> customStickerPackNames() const;
    void setCustomStickerPackNames(const std::vector<std::string>& names);
    bool holidayMode() const;
    void setHolidayMode(bool on);

    RGBColor predictedEyeColor() const;    ///< brightness raised to at least 0.5
    RGBColor predictedScleraColor() const; ///< brightness plus 0.1
    RGBColor predictedLipsColor() const;
    RGBColor predictedHairColor() const;
    /// False only for a stored gender other than "male".
    bool predictedGender() const;
    float predictedGenderConfidence() const;
    bool isHead() const;
    bool useSkeleton() const { return true; }
    bool useSkeletonAnimations() const;
    std::optional<std::string> metallicMapURL() const;
    std::optional<std::string> roughnessMapURL() const;
    std::optional<std::string> lipsMaskURL() const;
    std::string motionCaptureURL() const;

    /// "no_..." choices always; otherwise whether the folder holds "<id>.ply". Unsafe ids are refused.
    bool canAddContent(const std::string& id) const;

    /// Bakes the chosen eye and lip colours into a copy of the texture, in a folder only this user can read.
    /// Nothing when the avatar has no texture, the eye template is missing or a recolouring wrote no file.
    std::optional<std::string> generateRecoloredTextureURL() const;

    std::string key(const char* suffix) const;

private:
    std::optional<ModelInfo> modelInfo() const;
    std::optional<std::string> fileInFolder(const char* name) const;
    void markStickersOld() const;

    const kit::AvatarModel& avatar_;
};

/// A folder of this process that only its user can enter, made on first use.
std::string privateTemporaryFolder();

} // namespace plumora
