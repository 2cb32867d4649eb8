// Draws the application's screens with sample content into PNG files, one per screen and state.

#include "Pictures.h"

#include "capture/CameraXPCService.h"
#include "capture/CaptureDevices.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "network/Localizator.h"
#include "screens/Alerts.h"
#include "screens/CaptureViewController.h"
#include "screens/CustomizationViews.h"
#include "screens/ImageConversion.h"
#include "screens/LoginViewController.h"
#include "screens/OnboardingViewController.h"
#include "screens/SegmentedControl.h"
#include "screens/SettingsViewController.h"
#include "screens/Spinner.h"
#include "screens/TutorialView.h"
#include "screens/UpdateAlerts.h"
#include "screens/ViewerDrawerViewController.h"
#include "screens/WaitingProgressView.h"
#include "settings/SettingsManager.h"
#include "widgets/Style.h"
#include "widgets/Thumbnails.h"
#include "widgets/Views.h"

#include "library/AvatarSettings.h"

#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <filesystem>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <iostream>

using namespace plumora;

namespace {

// Where the pictures go; main() sets it before the first save().
QString folder;

using gallery::settle;

// Writes NAME.png into the output folder and prints its path. picture() turns the event loop
// first, so work the screen has posted runs before the drawing. A failed write is reported and the
// run goes on with the next picture.
void save(QWidget& widget, const QString& name)
{
    const QString path = QDir(folder).filePath(name + ".png");
    if (!gallery::picture(widget).save(path))
        std::cerr << "Could not write " << path.toStdString() << '\n';
    else
        std::cout << path.toStdString() << '\n';
}

void login()
{
    LoginViewController screen;
    screen.resize(960, 620);
    screen.show();
    save(screen, "login");
    screen.emailTextField()->setText("ada@example.com");
    screen.passwordTextField()->setText("secret");
    // The label is found by its object name; renaming it in the screen makes findChild() return
    // null here.
    screen.findChild<QLabel*>("loginErrorLabel")->setText("Please check your email and password.");
    screen.loginErrorView()->show();
    save(screen, "login-error");
}

// Path of the photo used by the onboarding, the photo sheet and the sample avatars; main() sets
// it.
QString samplePhoto;

void onboarding()
{
    OnboardingViewController screen;
    screen.resize(960, 680);
    screen.show();
    screen.showWelcome();
    save(screen, "onboarding-welcome");
    screen.showTutorial();
    // The tutorial pictures are taken only if the page holds a clip. Seeking to fixed positions
    // picks the frames to show without waiting for the clip to play up to them.
    if (auto* clip = screen.contentView()->findChild<TutorialView*>()) {
        clip->seek(1.8);
        save(screen, "onboarding-tutorial");
        clip->seek(7.6);
        save(screen, "onboarding-tutorial-end");
    }
    // Calls the button's slot directly, as the gallery has no user to press it.
    screen.seeRecomendationsButtonPressed();
    save(screen, "onboarding-recommendations");
    // The frame carries a failed face-size check, so the page gets a photo with a complaint rather
    // than a clean one.
    auto frame = std::make_shared<kit::ImageFrame>(toMat(loadImageUpright(samplePhoto)));
    frame->status = kit::FrameCheckStatus::incorrectFaceSize(0.4);
    screen.showGenerationPage(frame, nullptr);
    // Set after the page is shown, so that the picture has the generation stage part of the way
    // through, at 58.
    screen.progressView()->setState(WaitingProgressViewState::stage(WaitingProgressViewState::Case::generation, 58));
    save(screen, "onboarding-generation");
}

void photoSheet()
{
    CaptureViewController screen;
    screen.closeButtonHidden = false;
    screen.resize(640, 600);
    screen.show();
    settle();
    ResponseSelfie selfie;
    selfie.code = "7Q2M";
    selfie.url = "http://127.0.0.1:8765/selfies/7Q2M/";
    selfie.file_url = "http://127.0.0.1:8765/media/selfies/7Q2M.jpg";
    selfie.upload_page_url = "http://192.168.1.20:8765/selfies/7Q2M/upload/";
    // Replaces whatever state the view reached while settling: the spinner stops, the error box is
    // hidden because no message is given, and the code of the made-up record is shown.
    screen.qrCodeView()->progressView()->stopAnimation();
    screen.qrCodeView()->showError(std::nullopt, std::nullopt);
    screen.qrCodeView()->showQRCode(selfie);
    save(screen, "capture-smartphone");
    screen.qrCodeView()->showError("Trying to generate a QR code for your smartphone.",
                                   "Please check your internet connection.");
    save(screen, "capture-smartphone-error");
    // Switches to the half that takes files from this computer, first empty and then with the
    // sample photo.
    screen.modeChanged(1);
    save(screen, "capture-computer");
    screen.libraryView()->showPhoto(loadImageUpright(samplePhoto));
    save(screen, "capture-computer-photo");
}

/// Two avatars of a signed-in user, made from the sample photo, the first one current.
void makeSampleAvatars()
{
    kit::VendrillTarnwick::createNewUser(std::string("ada@example.com"), [](const auto&) {});
    const QImage photo = loadImageUpright(samplePhoto);
    // The avatar that becomes current is stored last; the code set after the loop must be one of
    // these two.
    for (const char* code : {"SAMPLE-AVATAR-2", "SAMPLE-AVATAR-1"}) {
        auto record = std::make_shared<kit::ResponseAvatarModel>(
            code, "ada@example.com", code, code, "blendshapes/base/mobile51", "head", "vendrill/mobile_with_bones");
        kit::AvatarModel avatar(record);
        // QImage::save() does not make missing folders, so the avatar's folder has to exist before
        // its photo is written.
        QDir().mkpath(QString::fromStdString(avatar.folder->generateURL()));
        // One avatar gets the photo mirrored left to right, which lets the two be told apart in a
        // picture.
        const QImage picture = std::string(code) == "SAMPLE-AVATAR-2" ? photo.mirrored(true, false) : photo;
        picture.save(QString::fromStdString(avatar.photoURL), "JPEG");
        kit::Storage::addAvatar(record);
    }
    AppSession::setCurrentAvatarCode("SAMPLE-AVATAR-1");
}

// main() calls this after makeSampleAvatars(), so the sample user and both avatars are stored by
// then.
void settings()
{
    SettingsViewController screen;
    screen.show();
    screen.adjustSize();
    // Waits 400 ms instead of the default 60; save() then settles once more for its own 60.
    settle(400);
    save(screen, "settings");
}

/// The generated avatar folder given on the command line, registered as the current avatar.
std::shared_ptr<kit::AvatarModel> registerAvatar(const QString& generated)
{
    // Without a usable folder there is no avatar, and main() passes the null pointer on to
    // viewer(), which still draws its pictures.
    if (generated.isEmpty() || !QFileInfo(generated).isDir())
        return nullptr;
    const std::string code = "GALLERY-AVATAR";
    auto record = std::make_shared<kit::ResponseAvatarModel>(code, "ada@example.com", "Ada", "Ada",
                                                             "blendshapes/base/mobile51", "head_1.2", "base/mobile");
    // This local hides the global of the same name: here it is the avatar's folder, not the one
    // for the pictures.
    const QString folder = QString::fromStdString(kit::Folder(code).generateURL());
    QDir().mkpath(QFileInfo(folder).path());
    // The copy makes the target folder itself and needs only the parent. Removing an earlier
    // target matters because the copy has no overwrite option and would report an error on a file
    // that already exists.
    QDir(folder).removeRecursively();
    // A copy in the gallery's own home, with the sample photo that its thumbnail is made from.
    std::error_code error;
    // With an error code the copy reports failure instead of throwing, and the avatar is then not
    // registered.
    std::filesystem::copy(generated.toStdString(), folder.toStdString(), std::filesystem::copy_options::recursive,
                          error);
    if (error)
        return nullptr;
    QImage(samplePhoto).save(folder + "/photo.jpg", "JPEG");
    // Two pairs of glasses fitted to it, as an imported avatar may bring them, so that the drawer offers glasses.
    for (const char* name : {"glasses_00", "glasses_05"}) {
        // Each mesh is a single small triangle: three vertices, and one face line "3 0 1 2" that
        // gives three indices, 0, 1 and 2. The counts in the header must match the lines that
        // follow it.
        QFile mesh(folder + "/" + name + ".ply");
        if (mesh.open(QIODevice::WriteOnly))
            mesh.write("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
                       "property float z\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n"
                       "0 0 0\n0.01 0 0\n0 0.01 0\n3 0 1 2\n");
    }
    // The record is added once its files are in place, then made current and built into the model
    // that the viewer shows.
    kit::Storage::addAvatar(record);
    AppSession::setCurrentAvatarCode(code);
    auto avatar = kit::AvatarManager::buildAvatar(record);
    AvatarSettings(*avatar).setBackgroundID("bg3"); // the same picture in every run
    return avatar;
}

// Draws the viewer's states one after another on the same screen, so each picture builds on the
// calls before it; moving a step changes the later pictures. `avatar` may be null.
void viewer(const std::shared_ptr<kit::AvatarModel>& avatar)
{
    ViewerDrawerViewController screen;
    screen.avatarModel = avatar;
    screen.showEditor = true;
    screen.resize(1100, 680);
    screen.show();
    settle(500);
    // Renders the avatar at once, so that the grab does not depend on when the view would next
    // draw by itself.
    screen.viewerVC()->avatarView()->renderNow();
    save(screen, "viewer-backgrounds");
    screen.showDrawer(AvatarCustomizationOption::glasses);
    settle(300);
    save(screen, "viewer-glasses");
    // The tracking message is set by hand, so this picture shows it whether or not the machine has
    // a camera.
    screen.showAvatarReady();
    screen.videoErrorView()->setError(
        TrackingError{false, "To enable head tracking please select a camera in the Camera menu."});
    screen.viewerVC()->avatarView()->renderNow();
    save(screen, "viewer-ready");
    // save() takes any widget, here the button alone instead of the whole screen.
    save(*screen.settingsButton(), "viewer-settings-button");
    // Debug mode is a static setting, not one of this screen, so it is switched off again after
    // the picture. The values are updated by hand to have them filled in when it is taken.
    SettingsManager::setDebugMode(true);
    screen.updateDebugValues();
    save(screen, "viewer-debug");
    SettingsManager::setDebugMode(false);
}

void alerts()
{
    // Each entry pairs a picture's file name with the alert to draw.
    const std::pair<const char*, Alert> shown[] = {
        {"alert-low-resolution", Alert{Alert::Style::warning,
                                       CaptureViewController::lowResolutionText(),
                                       {},
                                       {"Pick a different photo", "Use this photo"}}},
        {"alert-not-a-picture",
         Alert{Alert::Style::warning,
               "This photo cannot be used.",
               "This file is not a picture. Please choose a photo (JPEG, PNG, HEIC, WebP or TIFF).",
               {"Choose another photo"}}},
        {"alert-delete-avatar", Alert{Alert::Style::warning,
                                      Localizator::shared().localized("settings.delete_alert_title"),
                                      {},
                                      {Localizator::shared().localized("settings.delete_yes_button"),
                                       Localizator::shared().localized("settings.delete_no_button")}}},
        {"alert-generation-error",
         Alert{Alert::Style::informational,
               "Error",
               QString::fromUtf8(
                   kit::QEError::computingModelFailed(26, "No human face was found in this photo. Please "
                                                          "choose a photo that shows your face from the front.")
                       .what()),
               {"OK"}}},
        {"alert-archive", Alert{Alert::Style::warning,
                                "This avatar archive cannot be used.",
                                "The archive holds an entry that points outside its folder: ../../escaped.txt",
                                {"OK"}}},
    };
    for (const auto& [name, alert] : shown) {
        // The box is built directly and opened with show(), which returns at once; running the
        // alert modally would wait for an answer that nobody gives here.
        const auto box = makeMessageBox(nullptr, alert);
        box->show();
        save(*box, name);
    }

    // The update alerts, as a check for updates shows them.
    const UpdateRelease release{"1.2.0", "Plumora 1.2", QUrl("https://example.com/plumora/releases/1.2.0"),
                                "Avatars blink more naturally, and the camera starts faster."};
    const std::pair<const char*, UpdateOutcome> outcomes[] = {
        {"alert-update-available", {UpdateOutcome::Kind::updateAvailable, release, "1.0.0", {}}},
        {"alert-update-current", {UpdateOutcome::Kind::upToDate, std::nullopt, "1.0.0", {}}},
        {"alert-update-failed", {UpdateOutcome::Kind::failed, std::nullopt, "1.0.0", "Host example.com not found"}},
    };
    for (const auto& [name, outcome] : outcomes) {
        std::optional<Alert> presented;
        // Keeps the alert instead of showing it and answers 1000 + 1 = 1001, the second button, so
        // that presentUpdateOutcome() returns without waiting for a user.
        setAlertPresenter([&presented](QWidget*, const Alert& alert) {
            presented = alert;
            return firstButtonReturn + 1;
        });
        presentUpdateOutcome(nullptr, outcome, true);
        // The presenter holds a reference to `presented`, which ends with this round of the loop,
        // so it must be taken out before then. An empty one brings back the message box.
        setAlertPresenter({});
        if (!presented)
            continue;
        const auto box = makeMessageBox(nullptr, *presented);
        box->show();
        save(*box, name);
    }
}

} // namespace

// Takes the output folder, then optionally a photo and a generated avatar folder; any other count
// of arguments ends with 2. The order of the calls below matters, because the stored user, avatars
// and settings carry over from one screen to the next.
int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: screens_gallery FOLDER [PHOTO] [AVATAR_FOLDER]\n";
        return 2;
    }
    // The screens are drawn into pictures, so no display is needed; QT_QPA_PLATFORM still chooses another.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Everything the gallery stores goes to a folder of its own.
    QTemporaryDir home;
    // Set before QApplication exists, so that Qt and the application find these paths from the
    // start. HOME is the temporary folder itself and the others lie under it: XDG_DATA_HOME
    // becomes its path plus "/data". `home` is declared before the application, so it is deleted
    // after it.
    for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                    {"XDG_CONFIG_HOME", "/config"},
                                    {"XDG_DATA_HOME", "/data"},
                                    {"XDG_DOCUMENTS_DIR", "/Documents"}})
        ::setenv(name, (home.path() + sub).toLocal8Bit().constData(), 1);
    QApplication application(argc, argv);
    // The viewer asks for the virtual camera's activity; the gallery starts no camera service for it.
    capture::CameraXPCService::setClientOptions(
        {"/bin/true", "plumora-gallery-" + std::to_string(::getpid()), std::chrono::milliseconds(100)});
    folder = argv[1];
    samplePhoto = argc > 2 ? argv[2] : "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";
    // Made before the first picture, since saving an image does not create its folder.
    QDir().mkpath(folder);
    style::apply(application);
    login();
    alerts();
    onboarding();
    photoSheet();
    // Comes after the screens that need no avatar and before the settings, which are drawn with
    // the sample user.
    makeSampleAvatars();
    settings();
    // The argument is evaluated first, so a given avatar replaces the sample one as current before
    // the viewer is built.
    viewer(registerAvatar(argc > 3 ? argv[3] : ""));
    return 0;
}
