#pragma once
// Avatar thumbnails: a JPEG "thumbnailPhoto.jpg" in the avatar's folder, made once from its photo, and the round
// button that shows the current avatar's thumbnail.

#include "kit/AvatarModel.h"

#include <QImage>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plumora {

class FillImageView;

inline constexpr const char* thumbnailFileName = "thumbnailPhoto.jpg";

/// A picture file read upright (its EXIF orientation applied); a null image when it cannot be read.
QImage loadImageUpright(const QString& path);

/// The photo scaled to `width` pixels wide with its aspect ratio kept; nothing without a readable photo.
std::optional<QImage> makeThumbnail(const kit::AvatarModel& avatar, int width);

/// The thumbnail width in pixels: 120 points at the primary screen's scale.
int thumbnailPixelWidth();

/// Reads the stored thumbnail, or makes it from the photo and stores it, on a worker thread. `completion` runs on
/// the main thread at most once, and only while `receiver` exists; it does not run when there is neither a
/// thumbnail nor a photo. A made thumbnail is written to a temporary file and renamed into place, so concurrent
/// requests never see half a file; it is delivered even when it cannot be stored. Call on the main thread.
void loadThumbnail(const std::shared_ptr<kit::AvatarModel>& avatar, QObject* receiver,
                   std::function<void(QImage)> completion);

/// The first avatar whose code is `code`; null when none matches or no code is given.
std::shared_ptr<kit::AvatarModel> findAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars,
                                             const std::optional<std::string>& code);

/// A round button with the current avatar's thumbnail over the "newAvatarBack" picture. It looks the current avatar
/// up when it is made and does not follow later changes.
class LastAvatarButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr double imageSize = 38;

    explicit LastAvatarButton(QWidget* parent = nullptr);

    FillImageView* contentImageView() const { return contentImageView_; }
    FillImageView* backgroundImageView() const { return backgroundImageView_; }
    /// Shows the thumbnail of the avatar whose code is the stored current one; nothing when none matches.
    void showCurrentAvatar(const std::vector<std::shared_ptr<kit::AvatarModel>>& avatars);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void layoutImages();

    FillImageView* contentImageView_;
    FillImageView* backgroundImageView_;
};

} // namespace plumora
