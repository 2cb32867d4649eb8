// The phone-selfie half of the photo sheet against the real account service: the QR code is read off a screenshot
// of the screen, the "phone" opens the page and uploads, and the screen hands the photo on.

#include "screens/CaptureViewController.h"

#include "network/NetworkManager.h"

#include <account_service/ServiceProcess.h>
#include <defaults/UserDefaults.h>
#include <settings/CredentialStore.h>
#include <settings/SettingsManager.h>
#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLabel>
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>

using namespace plumora;

namespace {

bool waitFor(const std::function<bool()>& done, int timeoutMs = 30'000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

struct PhotoTaker : LibraryViewDelegate {
    std::vector<QImage> photos;
    void usePhoto(const QImage& image) override { photos.push_back(image); }
    void useAvatar(const std::shared_ptr<kit::AvatarModel>&) override {}
};

std::string pathAndQuery(const QUrl& url)
{
    return url.toString(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::FullyEncoded).toStdString();
}

/// The text that zbarimg reads off a picture file, or empty.
std::string decodeQR(const std::string& picture)
{
    const auto decoded = test_support::run({"zbarimg", "--raw", "-q", picture});
    // zbarimg may also complain about the missing desktop bus; the decoded text is a line of its own.
    std::smatch line;
    if (decoded.exitCode != 0 || !std::regex_search(decoded.output, line, std::regex("(^|\\n)(http[^\\n]*)")))
        return {};
    return line[2];
}

/// The account service with a user signed in to it; `uploadHost` is the address that it gives the phone.
struct SignedInService {
    explicit SignedInService(std::optional<std::string> uploadHost)
    {
        settings.dataFolder = folder / "service";
        settings.clients = {apiClient};
        settings.uploadHost = std::move(uploadHost);
        service.emplace(test_support::buildPath("bin/plumora-account-service"), folder.path(), settings);
        const QUrl base(QString::fromStdString(service->baseAddress()));
        httplib::Client web(base.host().toStdString(), base.port());
        const std::string email = "selfie@example.org", password = "a long enough password";
        const auto registered =
            web.Post("/accounts/register/",
                     httplib::Params{{"email", email}, {"password", password}, {"confirmation", password}});
        EXPECT_TRUE(registered && registered->status == 201);

        auto& suite = SettingsManager::sharedDefaults();
        suite.set("api_base_url", service->baseAddress());
        suite.set("accounts_base_url", service->baseAddress());
        CredentialStore::remove();
        NetworkManager::with(QString::fromStdString(apiClient.id), QString::fromStdString(apiClient.secret));
        std::optional<Result<bool>> answer;
        NetworkManager::authorize(QString::fromStdString(email), QString::fromStdString(password),
                                  [&](Result<bool> result) { answer = result; });
        signedIn = waitFor([&] { return answer.has_value(); }) && answer->ok();
    }
    ~SignedInService() { CredentialStore::remove(); }

    const test_support::TemporaryDirectory folder;
    const account_service::OAuthClient apiClient{std::string(40, 'k'), std::string(128, 's')};
    account_service::ServiceSettings settings;
    std::optional<account_service::ServiceProcess> service;
    bool signedIn = false;
};

} // namespace

TEST(SelfieRoad, QRCodeReadOffTheScreenBringsThePhoneSelfieToTheSheet)
{
    const SignedInService signedIn("127.0.0.1");
    ASSERT_TRUE(signedIn.signedIn);
    const test_support::TemporaryDirectory& folder = signedIn.folder;

    QRCodeView view;
    auto taker = std::make_shared<PhotoTaker>();
    view.setDelegate(taker);
    view.resize(420, 420);
    view.show();
    view.requestQRCode(); // supersedes the request the view made when it was made

    ASSERT_TRUE(waitFor([&] { return view.selfie() && view.qrImageView()->isVisible(); }));

    // A screenshot of the sheet as the user sees it; the phone's camera reads the code off it.
    const std::string screenshot = folder / "sheet.png";
    ASSERT_TRUE(view.grab().toImage().save(QString::fromStdString(screenshot)));
    const QUrl uploadPage(QString::fromStdString(decodeQR(screenshot)));
    ASSERT_EQ(uploadPage, QUrl(view.selfie()->upload_page_url));
    EXPECT_FALSE(view.errorView()->isVisible());

    httplib::Client phone(uploadPage.host().toStdString(), uploadPage.port());
    view.checkImageStatus();
    ASSERT_TRUE(waitFor([&] { return !view.isUpdating(); }));
    EXPECT_FALSE(view.isPageVisited());
    ASSERT_EQ(phone.Get(pathAndQuery(uploadPage))->status, 200);
    view.checkImageStatus();
    ASSERT_TRUE(waitFor([&] { return view.isPageVisited() && !view.isUpdating(); }));
    EXPECT_TRUE(view.invitationLabel()->text().contains("take a selfie"));

    const std::string photo = test_support::readFile(test_support::hopperPortrait);
    ASSERT_EQ(phone
                  .Post(pathAndQuery(uploadPage),
                        httplib::MultipartFormDataItems{{"photo", photo, "selfie.jpg", "image/jpeg"}})
                  ->status,
              200);
    view.checkImageStatus();
    ASSERT_TRUE(waitFor([&] { return !taker->photos.empty(); }))
        << view.errorView()->isVisible() << " " << view.errorLabel()->text().toStdString();
    QImageReader original(QString::fromStdString(test_support::hopperPortrait));
    original.setAutoTransform(true);
    EXPECT_EQ(taker->photos.front().size(), original.read().size());
    EXPECT_FALSE(view.isPolling());
}

// Without an address that a phone can reach, the sheet says so and what to do, rather than that something went wrong.
TEST(SelfieRoad, ServiceWithoutAnUploadAddressTellsHowToReachIt)
{
    const SignedInService signedIn(std::nullopt);
    ASSERT_TRUE(signedIn.signedIn);
    QRCodeView view;
    view.show();
    view.requestQRCode();
    ASSERT_TRUE(waitFor([&] { return view.errorView()->isVisible(); }));
    EXPECT_TRUE(view.errorLabel()->text().contains("PLUMORA_UPLOAD_ADDRESS"))
        << view.errorLabel()->text().toStdString();
    EXPECT_FALSE(view.selfie());
}
