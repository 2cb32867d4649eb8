/*
 * Exercises the photo sheet, its library view and the capture progress view by calling their
 * handlers directly and reading back widgets, files and delegate calls. Archives and pictures are
 * made on the spot in temporary folders, while imported avatars land in the kit's documents folder
 * and storage, which the tests share. Alerts are answered by a presenter installed for the length
 * of a scope, so a test can both choose the button and count the questions.
 */
#include "screens/Alerts.h"
#include "screens/CaptureProgressView.h"
#include "screens/CaptureViewController.h"
#include "widgets/Views.h"

#include "kit/Kit.h"
#include "kit/Storage.h"

#include <test_support/Files.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

using namespace plumora;

namespace {

// Keeps what the screen hands over, in order, so that a test can check both the number of calls
// and their content.
struct RecordingOwner : CaptureViewControllerDelegate {
    int cancelled = 0;
    std::vector<std::shared_ptr<kit::ImageFrame>> frames;
    std::vector<std::shared_ptr<kit::AvatarModel>> avatars;
    void photoCaptureCancelled() override { ++cancelled; }
    void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>& frame) override { frames.push_back(frame); }
    void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>& avatar) override
    {
        avatars.push_back(avatar);
    }
};

QImage picture(int width, int height)
{
    // A new QImage has undefined pixels until it is filled.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    return image;
}

/// A zip of the given entries; a name ending in "@" becomes a symbolic link to its content.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // An ASSERT in a helper leaves only the helper; the calling test goes on and fails later at
    // its own checks.
    ASSERT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        const bool link = !name.empty() && name.back() == '@';
        const std::string entry = link ? name.substr(0, name.size() - 1) : name;
        // A directory entry has no content, so it is added by name alone and skips the source
        // handling below.
        if (!link && entry.back() == '/') {
            zip_dir_add(archive, entry.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip frees the buffer with free().
        auto* copy = content.empty() ? nullptr : static_cast<char*>(std::malloc(content.size()));
        std::copy(content.begin(), content.end(), copy);
        // The last argument hands the buffer to libzip, which reads it only in zip_close. That is
        // why the content is copied to the heap instead of being borrowed.
        zip_source_t* source = zip_source_buffer(archive, copy, content.size(), 1);
        const zip_int64_t index = zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << entry;
        // For entries marked as Unix, the upper 16 bits of the external attributes hold the file
        // mode, hence the shift. The mode 0120777 is a symbolic link with all permission bits set,
        // and the entry's content is the link's target.
        if (link)
            zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                             zip_uint32_t(0120777) << 16);
    }
    // The archive is written to disk here, so errors in the sources can still show up at this
    // point.
    ASSERT_EQ(zip_close(archive), 0);
}

// Answers each alert with a fixed button and records it while the object lives. The presenter is
// global, and the destructor installs an empty one rather than the previous one, so two of these
// must not be nested: the end of the inner one would also disarm the outer.
class AnswerAlerts {
public:
    explicit AnswerAlerts(int answer)
    {
        // The presenter holds this, so the object must stay where it was built until the
        // destructor replaces the presenter.
        setAlertPresenter([this, answer](QWidget*, const Alert& alert) {
            shown.push_back(alert);
            return answer;
        });
    }
    ~AnswerAlerts() { setAlertPresenter({}); }
    std::vector<Alert> shown;
};

std::string documents()
{
    return kit::documentsFolder();
}

} // namespace

TEST(CaptureScreen, ResolutionCheckAsksBelow960PixelsAndHonoursTheAnswer)
{
    CaptureViewController screen;
    auto owner = std::make_shared<RecordingOwner>();
    screen.delegate = owner;
    screen.loadViewIfNeeded();
    EXPECT_TRUE(screen.closeButton()->isHidden());
    EXPECT_FALSE(screen.qrCodeView()->isHidden());
    EXPECT_TRUE(screen.libraryView()->isHidden());
    screen.modeChanged(1);
    EXPECT_TRUE(screen.qrCodeView()->isHidden());
    EXPECT_FALSE(screen.libraryView()->isHidden());
    {
        // The answer is the second button, "Use this photo", so the small pictures below are still
        // delivered.
        AnswerAlerts alerts(firstButtonReturn + 1);
        // Exactly 960 on both sides passes without a question; the limit itself is allowed.
        screen.usePhoto(picture(960, 960));
        EXPECT_TRUE(alerts.shown.empty());
        // One side is short in each of these two pictures, first the width and then the height, so
        // a check of one side or of the area would be caught.
        screen.usePhoto(picture(959, 4000));
        screen.usePhoto(picture(4000, 959));
        ASSERT_EQ(alerts.shown.size(), 2u);
        EXPECT_EQ(alerts.shown[0].buttons, (QStringList{"Pick a different photo", "Use this photo"}));
    }
    // One frame came without a question and two after the answer "Use this photo".
    ASSERT_EQ(owner->frames.size(), 3u);
    EXPECT_EQ(owner->frames[1]->image.cols, 959);
    // A picture from the library carries neither depth nor status.
    EXPECT_FALSE(owner->frames[1]->depth);
    EXPECT_FALSE(owner->frames[1]->status);
    {
        AnswerAlerts alerts(firstButtonReturn);
        // The photo is put on show first, so that the checks below can see the refusal clear it
        // and bring back the browse action.
        screen.libraryView()->showPhoto(picture(200, 200));
        screen.usePhoto(picture(200, 200));
    }
    // Still the three frames from before: with "Pick a different photo" nothing reaches the owner.
    EXPECT_EQ(owner->frames.size(), 3u);
    EXPECT_TRUE(screen.libraryView()->selectedPhoto().isNull());
    EXPECT_STREQ(screen.libraryView()->currentAction(), "browseButtonPressed");
    screen.closeButtonPressed();
    EXPECT_EQ(owner->cancelled, 1);
}

TEST(LibraryView, ImportsAnAvatarArchiveAndUsesItUnderAFreshCode)
{
    const test_support::TemporaryDirectory folder;
    const std::string archive = folder / "avatar.zip";
    writeZip(archive, {{"exported/", ""}, {"exported/photo.jpg", ""}, {"exported/model.gltf", "{}"}});
    QImage photo = picture(64, 64);
    {
        // The photo entry must hold a real picture for the preview.
        photo.save(QString::fromStdString(folder / "photo.jpg"));
        // writeZip truncates, so this replaces the first archive at the same path instead of
        // adding to it.
        writeZip(archive, {{"exported/", ""},
                           {"exported/photo.jpg", test_support::readFile(folder / "photo.jpg")},
                           {"exported/model.gltf", "{}"}});
    }
    LibraryView view;
    struct Receiver : LibraryViewDelegate {
        std::vector<std::shared_ptr<kit::AvatarModel>> avatars;
        void usePhoto(const QImage&) override {}
        void useAvatar(const std::shared_ptr<kit::AvatarModel>& avatar) override { avatars.push_back(avatar); }
    };
    auto receiver = std::make_shared<Receiver>();
    view.setDelegate(receiver);
    ASSERT_TRUE(view.importAvatarArchive(QUrl::fromLocalFile(QString::fromStdString(archive))));
    // The archive's top folder is dropped on import: exported/model.gltf ends up as
    // models/KZModel/model.gltf.
    const QString preview = QString::fromStdString(documents() + "/models/KZModel");
    EXPECT_TRUE(QFile::exists(preview + "/photo.jpg"));
    EXPECT_TRUE(QFile::exists(preview + "/model.gltf"));
    EXPECT_STREQ(view.currentAction(), "useAvatarPressed");
    EXPECT_TRUE(QFile::exists(QString::fromStdString(archive))) << "the dropped file is never removed";

    // Using the avatar gives it a code, leaves its files in a folder of that name, stores a record
    // and tells the delegate. The preview folder is gone afterwards, which the second press below
    // relies on.
    view.useAvatarPressed();
    ASSERT_EQ(receiver->avatars.size(), 1u);
    const std::string code = receiver->avatars[0]->responseAvatarModel()->code;
    EXPECT_EQ(code.size(), 36u);
    EXPECT_TRUE(QFile::exists(QString::fromStdString(documents() + "/models/" + code + "/model.gltf")));
    EXPECT_FALSE(QFile::exists(preview));
    const auto stored = kit::Storage::avatars();
    ASSERT_TRUE(stored);
    // The newest record is at the front of the list.
    EXPECT_EQ(stored->front()->code, code);
    EXPECT_EQ(stored->front()->pipelineSubtype, "vendrill/mobile_with_bones");

    // Without a preview folder a second "Use avatar" stores nothing and says so.
    AnswerAlerts alerts(firstButtonReturn);
    view.useAvatarPressed();
    EXPECT_EQ(receiver->avatars.size(), 1u);
    // Compared with the earlier count and not with 1, so records already in the shared storage do
    // no harm.
    EXPECT_EQ(kit::Storage::avatars()->size(), stored->size());
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_STREQ(view.currentAction(), "browseButtonPressed");
}

TEST(LibraryView, HostileOrMalformedArchivesWriteNothingOutsideAndFail)
{
    const test_support::TemporaryDirectory folder;
    // In order: a path that climbs out with "..", an absolute path, a symbolic link, a file
    // outside any folder, and a name with a leading colon, which Qt takes for a resource path.
    const std::vector<std::vector<std::pair<std::string, std::string>>> archives = {
        {{"avatar/", ""}, {"avatar/../../escaped.txt", "x"}}, {{"/tmp/absolute-escape.txt", "x"}},
        {{"avatar/", ""}, {"avatar/link@", "/etc/passwd"}},   {{"loose.txt", "a top-level file"}},
        {{":escaped-to-the-working-folder.txt", "x"}},
    };
    for (size_t i = 0; i < archives.size(); ++i) {
        const std::string path = folder / ("hostile" + std::to_string(i) + ".zip");
        writeZip(path, archives[i]);
        // A new view and a new alert recorder per archive keep the counts and the current action
        // from carrying over.
        LibraryView view;
        AnswerAlerts alerts(firstButtonReturn);
        EXPECT_FALSE(view.importAvatarArchive(QUrl::fromLocalFile(QString::fromStdString(path)))) << i;
        EXPECT_EQ(alerts.shown.size(), 1u) << i;
        EXPECT_STREQ(view.currentAction(), "browseButtonPressed") << i;
    }
    // Where "avatar/../../escaped.txt" would land depends on the starting folder. Taken from the
    // import folder it ends up one level above it; taken from KZModel inside it, it ends up in the
    // import folder itself, which the next line covers.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(importFolder().toStdString() + "/../escaped.txt")));
    EXPECT_FALSE(QFile::exists(importFolder() + "/escaped.txt"));
    EXPECT_FALSE(QFile::exists("/tmp/absolute-escape.txt"));
    // QFile would look up a name with a leading colon among the Qt resources, so the working
    // folder is checked through std::filesystem.
    EXPECT_FALSE(std::filesystem::exists(":escaped-to-the-working-folder.txt"));
    // QFile::exists follows links, so an unpacked link counts as existing when its target does.
    EXPECT_FALSE(QFile::exists(importFolder() + "/KZModel/avatar/link"));
}

TEST(LibraryView, FirstZipOrPictureOfADropDecides)
{
    const test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "notes.txt", "text");
    // Smaller than the 960 pixels the capture screen asks about, yet the library view takes it:
    // that question comes when the photo is used, not when it is picked.
    picture(400, 300).save(QString::fromStdString(folder / "a.jpg"));
    LibraryView view;
    // The text file comes first and is passed over, so the picture behind it decides.
    view.handleDroppedURLs({QUrl::fromLocalFile(QString::fromStdString(folder / "notes.txt")),
                            QUrl::fromLocalFile(QString::fromStdString(folder / "a.jpg"))},
                           {});
    EXPECT_EQ(view.selectedPhoto().size(), QSize(400, 300));
    EXPECT_STREQ(view.currentAction(), "usePhotoPressed");
    EXPECT_FALSE(view.resetButton()->isHidden());
    view.resetButtonPressed();
    EXPECT_TRUE(view.selectedPhoto().isNull());
    EXPECT_TRUE(view.resetButton()->isHidden());
}

// A file that is no usable photo is never refused in silence: the sheet says why, and what to do.
TEST(LibraryView, AFileThatIsNoUsablePhotoSaysWhy)
{
    const test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "notes.jpg", "These are notes, not a photo.\n");
    // A valid picture, so it decodes and is refused for its size alone.
    picture(1, 1).save(QString::fromStdString(folder / "dot.png"));
    picture(1200, 1600).save(QString::fromStdString(folder / "whole.jpg"));
    // The first 3000 bytes keep the JPEG header, so the file is still recognised as a picture and
    // fails as an incomplete one.
    test_support::writeFile(folder / "cut.jpg", test_support::readFile(folder / "whole.jpg").substr(0, 3000));
    struct Case {
        const char* file;
        const char* says;
    };
    // The file absent.heic is never written, which gives the case of a photo that cannot be
    // opened.
    for (const Case& each :
         {Case{"notes.jpg", "This file is not a picture."}, Case{"dot.png", "This photo is too small (1 x 1 pixels)."},
          Case{"cut.jpg", "This photo is damaged or incomplete"}, Case{"absent.heic", "The photo cannot be opened."}}) {
        AnswerAlerts alerts(firstButtonReturn);
        LibraryView view;
        view.handleDroppedURLs({QUrl::fromLocalFile(QString::fromStdString(folder / each.file))}, {});
        // An ASSERT, because the lines below index the first alert.
        ASSERT_EQ(alerts.shown.size(), 1u) << each.file;
        EXPECT_EQ(alerts.shown[0].messageText, "This photo cannot be used.");
        EXPECT_TRUE(alerts.shown[0].informativeText.startsWith(each.says))
            << each.file << ": " << alerts.shown[0].informativeText.toStdString();
        EXPECT_TRUE(alerts.shown[0].informativeText.contains("Please")) << "says what to do";
        EXPECT_TRUE(view.selectedPhoto().isNull()) << each.file;
    }
    // The whole file from which cut.jpg was taken opens without an alert, so the refusal above
    // comes from the cut.
    AnswerAlerts none(firstButtonReturn);
    LibraryView view;
    EXPECT_TRUE(view.openPhoto(QString::fromStdString(folder / "whole.jpg")));
    EXPECT_EQ(view.selectedPhoto().size(), QSize(1200, 1600));
    EXPECT_TRUE(none.shown.empty());
}

// The photo dialog opens in a folder that exists with no file name typed in, whether or not the user has a pictures
// folder; told to open in a missing folder, it would offer that folder's name as the file to open.
TEST(LibraryView, PhotoDialogOpensInAFolderThatExists)
{
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    // The round without the folder must come first, since the other one creates it.
    for (const bool withPictures : {false, true}) {
        if (withPictures)
            ASSERT_TRUE(QDir().mkpath(pictures));
        else
            ASSERT_FALSE(QFileInfo::exists(pictures));
        // The marker text makes the check fail if the name field is not found; an empty start
        // value would pass unnoticed.
        QString folder, typed = "not seen";
        // The dialog blocks in its own event loop, so the inspection is queued beforehand and runs
        // inside that loop. Rejecting the dialog there is what lets browseButtonPressed return.
        QTimer::singleShot(0, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            folder = dialog->directory().absolutePath();
            if (const auto* name = dialog->findChild<QLineEdit*>("fileNameEdit"))
                typed = name->text();
            dialog->reject();
        });
        LibraryView view;
        view.browseButtonPressed();
        EXPECT_EQ(folder.toStdString(), (withPictures ? pictures : QDir::homePath()).toStdString());
        EXPECT_EQ(typed.toStdString(), "");
        EXPECT_TRUE(view.selectedPhoto().isNull());
    }
    // Removes the folder made in the second round, so that the next run again starts without it.
    QDir(pictures).removeRecursively();
}

TEST(CaptureProgressView, RingOfSixtyBarsAndRetakeWithoutHandler)
{
    CaptureProgressView view;
    const auto bars = view.ringBars();
    ASSERT_EQ(bars.size(), 60u);
    // The second value of a bar is its angle in radians; sixty bars over a full circle are 2 * pi
    // / 60, about 0.1047, apart.
    EXPECT_NEAR(bars[1].second - bars[0].second, 2 * 3.14159265358979 / 60, 1e-12);
    // A 4 pixel image differs from the 400 pixel one expected after the retake, so the check shows
    // that it was replaced.
    view.imageView()->setImage(QImage(4, 4, QImage::Format_RGB32));
    // No handler is set for the retake, and the press must cope with that.
    view.retakeButtonPressed();
    EXPECT_EQ(view.imageView()->image().width(), 400);
    EXPECT_EQ(view.validRequestor("", "public.jpeg"), &view);
    EXPECT_EQ(view.validRequestor("public.jpeg", "public.png"), nullptr);
    QMimeData empty;
    EXPECT_FALSE(view.readSelectionFromPasteboard(&empty));
    QMimeData withImage;
    withImage.setImageData(picture(10, 10));
    QImage received;
    // The handler must run inside the read call: no event loop turns here before the size is
    // checked.
    view.imageHandler = [&](const QImage& image) { received = image; };
    EXPECT_TRUE(view.readSelectionFromPasteboard(&withImage));
    EXPECT_EQ(received.size(), QSize(10, 10));
}
