// Signing out, switching avatars and closing the photo sheet end the screen whose button was pressed, inside that
// button's own handler, while work it started is still on its way. These roads run clean under the address
// sanitizer.

#include "screens/CaptureViewController.h"
#include "screens/SettingsViewController.h"
#include "screens/ViewerDrawerViewController.h"

#include "kit/Kit.h"
#include "kit/Storage.h"
#include "network/NetworkManager.h"

#include <defaults/UserDefaults.h>
#include <settings/CredentialStore.h>
#include <settings/SettingsManager.h>
#include <test_support/Files.h>
#include <test_support/LocalServer.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QThreadPool>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace plumora;

namespace {

// Delivers events for at least the given time, so that results posted by worker threads and
// network answers reach the main thread. A plain sleep would leave them in the queue.
void spin(int milliseconds)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < milliseconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Stores a record and puts a photo in the folder of the avatar built from it. The folder path
// comes from that avatar, and the folder must be made before the save, because QImage::save
// creates none.
std::shared_ptr<kit::AvatarModel> storeAvatar(const std::string& code)
{
    auto record = std::make_shared<kit::ResponseAvatarModel>(code, std::string("end@example.com"), code, code,
                                                             std::nullopt, "head", std::nullopt);
    kit::Storage::addAvatar(record);
    auto avatar = kit::AvatarManager::buildAvatar(record);
    const QString folder = QString::fromStdString(avatar->folder->generateURL());
    QDir().mkpath(folder);
    // A photo without a thumbnail: the list makes one on a worker thread.
    QImage photo(900, 1200, QImage::Format_RGB32);
    photo.fill(Qt::darkCyan);
    photo.save(folder + "/photo.jpg");
    return avatar;
}

/// The viewer flow's part in these roads: the viewer and its settings popover, both ended by the handler.
struct ViewerFlow : SettingsViewControllerDelegate {
    // QPointers turn null when their widget is deleted. This lets end() run again without harm and
    // lets the tests see that a screen is gone.
    QPointer<ViewerDrawerViewController> viewer;
    QPointer<SettingsViewController> settings;
    std::vector<std::string> opened;
    int loggedOut = 0;

    // The caller passes the shared pointer that owns this object, since the coordinator cannot be
    // set from a bare this. A second start overwrites both pointers, so end() must have run before
    // it.
    void start(const std::shared_ptr<kit::AvatarModel>& avatar, const std::shared_ptr<ViewerFlow>& self)
    {
        viewer = new ViewerDrawerViewController;
        viewer->avatarModel = avatar;
        viewer->loadViewIfNeeded();
        viewer->show();
        settings = new SettingsViewController;
        settings->coordinator = self;
        settings->loadViewIfNeeded();
        settings->show();
    }
    // Runs inside a handler of the popover it deletes, so the button or cell that was pressed no
    // longer exists when control returns to it. The viewer is deinitialized before anything is
    // deleted.
    void end()
    {
        if (viewer)
            viewer->deinitialize();
        delete settings.data();
        delete viewer.data();
    }
    void showAvatarPressed(const std::shared_ptr<kit::AvatarModel>& avatar) override
    {
        end();
        // The avatar handed over outlives the list it came from.
        opened.push_back(avatar->responseAvatarModel()->code);
    }
    void avatarsReloaded(const std::vector<std::shared_ptr<kit::AvatarModel>>&) override {}
    void createAvatarPressed() override { end(); }
    void editAvatarPressed() override {}
    void logoutPressed() override
    {
        ++loggedOut;
        end();
    }
};

class EndedInItsHandler : public testing::Test {
protected:
    void SetUp() override
    {
        kit::VendrillTarnwick::createNewUser(std::string("end@example.com"), [](const auto&) {});
        // Starts from an empty store, so the number of cells and their positions are known.
        kit::Storage::setAvatars(kit::AvatarRecords{});
        // Newer avatars are listed first, so storing END-2 before END-1 puts END-1 in cell 0 and
        // END-2 in cell 1.
        second_ = storeAvatar("END-2");
        first_ = storeAvatar("END-1");
        AppSession::setCurrentAvatarCode("END-1");
    }
    void TearDown() override
    {
        // The workers must finish before the events are pumped; the other way round, a result
        // posted late would stay in the queue.
        QThreadPool::globalInstance()->waitForDone();
        spin(50); // late thumbnails and answers arrive, and must find nothing to touch
    }

    std::shared_ptr<kit::AvatarModel> first_, second_;
};

TEST_F(EndedInItsHandler, LogoutEndsTheViewerAndThePopoverFromTheirOwnButton)
{
    auto flow = std::make_shared<ViewerFlow>();
    flow->start(first_, flow);
    // The list is already filled when start returns; no events have to be processed first.
    ASSERT_EQ(flow->settings->modelsVC()->cells().size(), 2u);
    // click() runs the handlers before it returns, and the button is deleted during the call. From
    // here on only the flow may be read.
    flow->settings->logoutAvatarButton()->click();
    EXPECT_EQ(flow->loggedOut, 1);
    EXPECT_FALSE(flow->settings);
    EXPECT_FALSE(flow->viewer);
}

TEST_F(EndedInItsHandler, ChoosingAnotherAvatarEndsTheListFromItsCell)
{
    auto flow = std::make_shared<ViewerFlow>();
    flow->start(first_, flow);
    // A bare pointer that is good only until the release event below, which ends the list; it is
    // fetched again after the next start.
    SettingsAvatarCell* cell = flow->settings->modelsVC()->cells().at(1);
    ASSERT_EQ(cell->avatarModel(), second_);
    const QPointF centre = QRectF(cell->rect()).center();
    // Press and release are sent as events at the cell's centre, so the cell's own mouse handling
    // is what leads to the choice.
    QMouseEvent press(QEvent::MouseButtonPress, centre, cell->mapToGlobal(centre), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, centre, cell->mapToGlobal(centre), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(cell, &press);
    // sendEvent delivers at once and leaves the event with the caller, so events on the stack are
    // fine.
    QCoreApplication::sendEvent(cell, &release);
    EXPECT_EQ(flow->opened, std::vector<std::string>{"END-2"});
    EXPECT_FALSE(flow->settings);

    // The same from the keyboard.
    flow->start(second_, flow);
    cell = flow->settings->modelsVC()->cells().at(0);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(cell, &enter);
    EXPECT_EQ(flow->opened, (std::vector<std::string>{"END-2", "END-1"}));
    EXPECT_FALSE(flow->viewer);
}

/// A web service that answers the selfie request only after a while, so that the sheet closes first.
class SlowService {
public:
    SlowService()
        : server_([this](httplib::Server& server) {
              // Runs on a server thread. The request is counted before the pause, so the test can
              // tell that it has arrived while the answer is still about 300 ms away.
              server.Post("/selfies/", [this](const httplib::Request&, httplib::Response& response) {
                  ++requests;
                  std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  const std::string base = address();
                  response.set_content(R"({"code":"c0ffee","file_url":")" + base + R"(f","upload_page_url":")" + base +
                                           R"(u","url":")" + base + R"(s","upload_page_visited":false})",
                                       "application/json");
              });
          })
    {}
    std::string address() const { return server_.address(); }
    // Atomic because the server thread writes it and the test reads it. Declared before server_,
    // it exists before the server starts and is destroyed after it.
    std::atomic<int> requests{0};

private:
    test_support::LocalServer server_;
};

struct SheetOwner : CaptureViewControllerDelegate {
    QPointer<CaptureViewController> sheet;
    int cancelled = 0;
    void photoCaptureCancelled() override
    {
        ++cancelled;
        // Deletes the sheet from within its own callback, so the sheet must not touch its members
        // once this returns.
        delete sheet.data();
    }
    void photoCaptureFinished(const std::shared_ptr<kit::ImageFrame>&) override {}
    void photoCaptureAvatarSelected(const std::shared_ptr<kit::AvatarModel>&) override {}
};

TEST_F(EndedInItsHandler, ClosingThePhotoSheetWhileItsQRCodeIsRequested)
{
    SlowService service;
    // Both addresses lead to the local service, whose counter then shows when the request has
    // arrived.
    auto& suite = SettingsManager::sharedDefaults();
    suite.set("api_base_url", service.address());
    suite.set("accounts_base_url", service.address());
    NetworkManager::with("client", "secret");
    // A ready credential takes the place of a sign-in.
    NetworkManager::session()->interceptor()->oauthClient()->setCredential({"access", "refresh", std::nullopt});

    auto owner = std::make_shared<SheetOwner>();
    owner->sheet = new CaptureViewController;
    owner->sheet->delegate = owner;
    // The close button is hidden by default, so it is asked for before the view loads.
    owner->sheet->closeButtonHidden = false;
    owner->sheet->loadViewIfNeeded();
    owner->sheet->show();
    owner->sheet->qrCodeView()->requestQRCode();
    QElapsedTimer timer;
    timer.start();
    // Events are pumped while waiting, with a limit of five seconds; the check below tells arrival
    // from a timeout.
    while (service.requests == 0 && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_GT(service.requests, 0) << "the request is on its way";
    owner->sheet->closeButton()->click();
    EXPECT_EQ(owner->cancelled, 1);
    EXPECT_FALSE(owner->sheet);
    // Longer than the 300 ms pause of the service, so the answer comes in while the test still
    // runs.
    spin(800); // the answer arrives for a sheet that is gone
    // Clears the stored credential, so that it does not stay behind for later tests.
    CredentialStore::remove();
}

} // namespace
