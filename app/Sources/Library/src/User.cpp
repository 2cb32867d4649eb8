/*
 * Keeps a user's own background pictures as two PNG files each, one at render size and one
 * thumbnail, plus a list of ids in the shared defaults. Adding writes both files before the id
 * joins the list; removing deletes the files and then drops the id. The list is stored under a key
 * built from the user's code, so it is read and written back as a whole on each change.
 */
#include "library/User.h"

#include "base/WholeFile.h"
#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "settings/SettingsManager.h"
#include "viewer/SceneViewer.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <vector>

namespace plumora {
namespace fs = std::filesystem;

namespace {
const cv::Size thumbnailSize{76, 76};

/// Writes the picture as a PNG file in one piece; false when it cannot be encoded or written.
bool writePng(const std::string& path, const cv::Mat& image)
{
    std::vector<uchar> bytes;
    try {
        // A refused encoding, an OpenCV exception and a failed write all end as false, so callers
        // have one failure to handle.
        if (!cv::imencode(".png", image, bytes))
            return false;
        vendrill::writeFileAtomically(path,
                                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}
} // namespace

cv::Mat aspectFill(const cv::Mat& image, cv::Size size)
{
    if (image.empty() || size.area() <= 0)
        return {};
    // The largest centred rectangle of the target's aspect; the crop comes first, so that the scaled picture
    // never exceeds the target whatever the source's shape.
    const double targetAspect = static_cast<double>(size.width) / size.height;
    int width = image.cols, height = image.rows;
    // A source wider than the target loses its sides, any other loses top and bottom. For 90x60
    // into 76x76 the aspect 1.5 exceeds 1, so the width becomes 60 and the crop starts at x = 15.
    // The lower limit of 1 keeps a rounded side from reaching zero.
    if (static_cast<double>(width) / height > targetAspect)
        width = std::max(1, static_cast<int>(std::lround(height * targetAspect)));
    else
        height = std::max(1, static_cast<int>(std::lround(width / targetAspect)));
    const cv::Rect centre((image.cols - width) / 2, (image.rows - height) / 2, width, height);
    cv::Mat result;
    const bool shrinking = width > size.width;
    cv::resize(image(centre), result, size, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    return result;
}

User::User(std::shared_ptr<kit::ResponseUserModel> model) : userModel(std::move(model)) {}

std::string User::listKey() const
{
    // Without a model the code part is empty, so users lacking one share a single list.
    return (userModel ? userModel->code : std::string()) + "_backgrounds";
}

std::vector<std::string> User::backgroundIDs() const
{
    return SettingsManager::sharedDefaults().stringList(listKey()).value_or(std::vector<std::string>{});
}

std::optional<std::string> User::addBackground(const cv::Mat& image)
{
    const cv::Mat full = aspectFill(image, {static_cast<int>(SettingsManager::renderSize.width),
                                            static_cast<int>(SettingsManager::renderSize.height)});
    const cv::Mat thumbnail = aspectFill(image, thumbnailSize);
    if (full.empty() || thumbnail.empty())
        return std::nullopt;
    std::error_code error;
    fs::create_directories(backgroundsFolderURL(), error);
    const std::string id = kit::makeAvatarCode();
    if (!writePng(backgroundImageURL(id), full))
        return std::nullopt;
    // If the thumbnail fails, the full picture is taken back, so that no file stays behind without
    // an id in the list.
    if (!writePng(backgroundThumbnailURL(id), thumbnail)) {
        fs::remove(backgroundImageURL(id), error);
        return std::nullopt;
    }
    auto ids = backgroundIDs();
    ids.push_back(id);
    SettingsManager::sharedDefaults().set(listKey(), ids);
    return id;
}

void User::removeBackground(const std::string& id)
{
    try {
        std::error_code error;
        fs::remove(backgroundImageURL(id), error);
        fs::remove(backgroundThumbnailURL(id), error);
    } catch (const std::invalid_argument&) {
        // an id that names no file of ours: only the list changes
    }
    auto ids = backgroundIDs();
    // Runs even when no file was there to delete, and an id that is not in the list leaves it
    // unchanged.
    std::erase(ids, id);
    SettingsManager::sharedDefaults().set(listKey(), ids);
}

} // namespace plumora
