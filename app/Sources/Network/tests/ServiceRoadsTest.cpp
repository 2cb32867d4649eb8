// Both sign-in roads, token renewal and the phone-selfie road against the real service program.

#include "NetworkTestSupport.h"

#include "network/DownloadManager.h"
#include "network/NetworkManager.h"
#include "network/QRCode.h"

#include <defaults/UserDefaults.h>
#include <settings/CredentialStore.h>
#include <settings/SettingsManager.h>
#include <test_support/Commands.h>
#include <test_support/QtTestMain.h>

#include <QDir>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

namespace plumora {
namespace {

using account_service::OAuthClient;
using account_service::ServiceProcess;
using testing_support::clientFor;
using testing_support::pathAndQuery;
using testing_support::RecordingServer;
using testing_support::waitFor;

// Runs sign-in, token renewal, selfie upload and download through NetworkManager against one
// service process that the whole suite shares. The suite set-up starts it in a temporary folder
// and registers one account; before each test the fixture clears the stored credential and builds
// a new configuration, so tests share the account but not a sign-in. The helpers turn callbacks
// into plain calls by running the event loop until the answer is there. Where a browser or a phone
// takes part, the test plays it with a bare HTTP client.
const OAuthClient apiClient{std::string(40, 'k'), std::string(128, 's')};
const OAuthClient loginClient{std::string(40, 'l'), std::string(128, 't')};
const std::string email = "grace.hopper@example.org";
// These characters have a meaning in form data: unescaped, the plus would turn into a space and
// the ampersand would end the field, and decoding twice would turn %20 into a space. Sign-in works
// only if the password is encoded exactly once.
const std::string password = "p@ss+word&%20=x";

class ServiceRoadsTest : public testing::Test {
protected:
    // Runs once for the suite, as starting a process for each test would be slow. Both client
    // identities have to be in the settings before the process starts, because they are handed to
    // its constructor.
    static void SetUpTestSuite()
    {
        folder_ = new test_support::TemporaryDirectory;
        account_service::ServiceSettings settings;
        settings.dataFolder = *folder_ / "service";
        settings.clients = {apiClient, loginClient};
        settings.uploadHost = "127.0.0.1";
        service_ =
            new ServiceProcess(test_support::buildPath("bin/plumora-account-service"), folder_->path(), settings);
        const auto reply =
            clientFor(QUrl(QString::fromStdString(service_->baseAddress())))
                ->Post("/accounts/register/",
                       httplib::Params{{"email", email}, {"password", password}, {"confirmation", password}});
        // A failed connection gives an empty reply, so this check has to come before the status is
        // read.
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 201);
    }

    static void TearDownTestSuite()
    {
        // The process is ended before its data folder is deleted, so the service does not lose
        // files while it is running.
        delete service_;
        delete folder_;
    }

    void SetUp() override
    {
        auto& suite = SettingsManager::sharedDefaults();
        suite.set("api_base_url", service_->baseAddress());
        suite.set("accounts_base_url", service_->baseAddress());
        suite.set("login_client_id", loginClient.id);
        suite.set("login_client_secret", loginClient.secret);
        // Removal precedes the new configuration, which loads the stored credential; the other way
        // round, a test would begin with the previous one's sign-in.
        CredentialStore::remove();
        NetworkManager::with(QString::fromStdString(apiClient.id), QString::fromStdString(apiClient.secret));
    }

    static QUrl base() { return QUrl(QString::fromStdString(service_->baseAddress())); }

    // Signs in and waits for the outcome. A failed ASSERT leaves this helper but not the test that
    // called it, so the test goes on and fails at its own next check.
    static void signInWithPassword()
    {
        std::optional<Result<bool>> outcome;
        NetworkManager::authorize(QString::fromStdString(email), QString::fromStdString(password),
                                  [&](Result<bool> result) { outcome = result; });
        ASSERT_TRUE(waitFor([&] { return outcome.has_value(); }));
        ASSERT_TRUE(outcome->ok()) << outcome->error().description.toStdString();
    }

    // Fetches the signed-in user and waits for the result. ASSERT cannot be used in a function
    // that returns a value, so a time-out is recorded by EXPECT and comes back as an error result,
    // not as an empty optional.
    static Result<ResponseMe> me()
    {
        std::optional<Result<ResponseMe>> outcome;
        NetworkManager::getMe([&](Result<ResponseMe> result) { outcome = result; });
        EXPECT_TRUE(waitFor([&] { return outcome.has_value(); }));
        return outcome.value_or(Result<ResponseMe>(NetworkError{"no answer"}));
    }

    // Gives the client whose credential the current session signs with. A call to
    // NetworkManager::with sets up a new configuration, so tests ask for it afresh instead of
    // keeping it.
    static std::shared_ptr<OAuth2Client> apiOAuthClient()
    {
        return NetworkManager::session()->interceptor()->oauthClient();
    }

    /// No file of the settings, the keychain's neighbours or the service, and no captured console text, holds a token.
    static void expectNoTokenIn(const std::string& console, const OAuthCredential& credential)
    {
        std::vector<std::string> files;
        // The suite's folder includes the service's data folder, so what the service itself stores
        // is searched as well.
        for (const std::string& root : {testHome() + "/config", folder_->path()})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
                if (entry.is_regular_file())
                    files.push_back(entry.path());
        // With no files the loops below would pass without having looked at anything.
        ASSERT_FALSE(files.empty());
        for (const std::string& token : {credential.accessToken, credential.refreshToken}) {
            // An empty token would be found at position 0 of every text and make each search fail
            // for the wrong reason.
            ASSERT_FALSE(token.empty());
            EXPECT_EQ(console.find(token), std::string::npos);
            for (const std::string& file : files)
                EXPECT_EQ(test_support::readFile(file).find(token), std::string::npos) << file;
        }
    }

    // Static because the suite's set-up and tear-down are static, and plain pointers so that
    // tear-down decides when and in which order the two objects go.
    static test_support::TemporaryDirectory* folder_;
    static ServiceProcess* service_;
};

test_support::TemporaryDirectory* ServiceRoadsTest::folder_ = nullptr;
ServiceProcess* ServiceRoadsTest::service_ = nullptr;

TEST_F(ServiceRoadsTest, PasswordSignInReadsTheUserAndSignOutDeletesTheTokens)
{
    // Output is captured across sign-in and the first signed request. Failures inside the two
    // helpers return here, so the capture is still ended.
    testing::internal::CaptureStdout();
    signInWithPassword();
    const Result<ResponseMe> user = me();
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(user.ok()) << user.error().description.toStdString();
    EXPECT_EQ(user.value().username.toStdString(), email);
    EXPECT_TRUE(NetworkManager::isAuthorized());

    const auto stored = CredentialStore::load();
    ASSERT_TRUE(stored);
    // The credential in the store and the one in memory must agree, or the token search below
    // would look for the wrong text.
    EXPECT_EQ(stored->accessToken, apiOAuthClient()->credential().accessToken);
    expectNoTokenIn(console, *stored);

    // A new configuration starts with the stored credential.
    NetworkManager::with(QString::fromStdString(apiClient.id), QString::fromStdString(apiClient.secret));
    // Nobody signed in again after the new configuration, so this succeeds through the stored
    // credential alone.
    EXPECT_TRUE(me().ok());

    SettingsManager::logout();
    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    EXPECT_FALSE(NetworkManager::isAuthorized());
    // After the sign-out the request still goes to the service, which answers 401 because no
    // usable token came with it.
    const Result<ResponseMe> refused = me();
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().httpStatus, 401);
}

TEST_F(ServiceRoadsTest, BrowserSignInAcceptsOnlyItsOwnCallbackOnce)
{
    QUrl page;
    // Stands in for opening a browser: it keeps the address and reports success at once. That is
    // why the result can be checked right after authorizeViaSite, without running the event loop.
    NetworkManager::setBrowserOpener([&](const QUrl& url, const PageOpened& answer) {
        page = url;
        answer(true);
    });
    std::optional<Result<bool>> opened;
    NetworkManager::authorizeViaSite([&](Result<bool> result) { opened = result; });
    ASSERT_TRUE(opened && opened->ok());
    const QString state = QUrlQuery(page).queryItemValue("state");
    EXPECT_GE(state.size(), 32);

    // The browser: fetch the sign-in form, post it back with the user's answers, and take the redirect.
    const auto browser = clientFor(page);
    const auto form = browser->Get(pathAndQuery(page).c_str());
    ASSERT_TRUE(form);
    ASSERT_EQ(form->status, 200);
    httplib::Params fields;
    // The raw string needs its own delimiter, since the pattern contains a closing bracket
    // followed by a quote, which would end a plain raw string early.
    const std::regex hidden(R"re(<input type="hidden" name="([^"]+)" value="([^"]*)">)re");
    // Copies the hidden fields back as a browser would, turning the escaped ampersand into a plain
    // one: a value written as "a&amp;b" in the page is posted as "a&b".
    for (auto it = std::sregex_iterator(form->body.begin(), form->body.end(), hidden); it != std::sregex_iterator();
         ++it)
        fields.emplace((*it)[1], std::regex_replace(std::string((*it)[2]), std::regex("&amp;"), "&"));
    fields.emplace("username", email);
    fields.emplace("password", password);
    const auto redirect = browser->Post("/o/authorize/", fields);
    // The HTTP client does not follow redirects by default, so the callback address can be read
    // from the Location header.
    ASSERT_EQ(redirect->status, 302);
    const QUrl callback(QString::fromStdString(redirect->get_header_value("Location")));

    QUrl forged = callback;
    forged.setQuery("code=" + QUrlQuery(callback).queryItemValue("code") + "&state=guess");
    QUrl elsewhere = callback;
    elsewhere.setScheme("https");
    elsewhere.setHost("example.org");
    // Each address breaks one rule: the right code with a guessed state, the right query on a
    // foreign scheme and host, and the right state without a code. Refusing them must not use up
    // the pending sign-in, because the genuine callback is accepted afterwards.
    for (const QUrl& wrong : {forged, elsewhere, QUrl("plumoraapp://oauth/?state=" + state)})
        EXPECT_EQ(NetworkManager::acceptCallback(wrong), std::nullopt) << wrong.toString().toStdString();
    const auto code = NetworkManager::acceptCallback(callback);
    ASSERT_TRUE(code);
    EXPECT_EQ(NetworkManager::acceptCallback(callback), std::nullopt) << "a callback is accepted once";

    testing::internal::CaptureStdout();
    std::optional<Result<bool>> exchanged;
    NetworkManager::authorize(*code, [&](Result<bool> result) { exchanged = result; });
    ASSERT_TRUE(waitFor([&] { return exchanged.has_value(); }));
    const std::string console = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(exchanged->ok()) << exchanged->error().description.toStdString();
    // Finding this word also shows that the capture worked, so the token search below does not run
    // over an empty text.
    EXPECT_NE(console.find("success"), std::string::npos);

    const Result<ResponseMe> user = me();
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.value().username.toStdString(), email);
    expectNoTokenIn(console, *CredentialStore::load());
}

TEST_F(ServiceRoadsTest, ThreeRefusedRequestsShareOneRenewal)
{
    signInWithPassword();
    const auto signedIn = CredentialStore::load();
    ASSERT_TRUE(signedIn);

    // Token requests pass a proxy that answers a second late, so that all three refusals meet one renewal.
    RecordingServer proxy;
    // Passes the client's Authorization header and body on unchanged and returns the service's
    // status with its body, so refusals reach the client as well as new tokens.
    proxy.routes().Post("/o/token/", [&](const httplib::Request& request, httplib::Response& response) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto answer =
            clientFor(base())->Post("/o/token/", {{"Authorization", request.get_header_value("Authorization")}},
                                    request.body, "application/x-www-form-urlencoded");
        response.status = answer->status;
        response.set_content(answer->body, "application/json");
    });
    // The test builds its own client, interceptor and session because the token address has to
    // lead to the proxy. The authorisation address stays empty, as no browser takes part.
    const auto client =
        std::make_shared<OAuth2Client>(QString::fromStdString(apiClient.id), QString::fromStdString(apiClient.secret),
                                       QUrl(), QUrl(QString::fromStdString(proxy.address() + "o/token/")));
    const auto interceptor = std::make_shared<OAuth2RequestInterceptor>(client, base());
    const auto session = std::make_shared<HttpSession>(interceptor);
    // Sends three requests before the event loop runs again, so they are under way together, then
    // waits for the three answers in whatever order they come.
    const auto askThreeTimes = [&] {
        std::vector<HttpResponse> answers;
        for (int i = 0; i < 3; ++i)
            session->send("GET", base().resolved(QUrl("me/")), [&](HttpResponse answer) { answers.push_back(answer); });
        EXPECT_TRUE(waitFor([&] { return answers.size() == 3; }));
        return answers;
    };

    // The access token is made up and gets refused, while the refresh token is the real one from
    // the sign-in, so the renewal can succeed.
    client->setCredential({std::string(64, '0'), signedIn->refreshToken, signedIn->expiresAt});
    for (const HttpResponse& answer : askThreeTimes()) {
        EXPECT_EQ(answer.status, 200) << answer.error.toStdString();
        EXPECT_EQ(ResponseMe::decode(answer.body).value_or(ResponseMe{}).username.toStdString(), email);
    }
    // Three refusals lead to one renewal and one token request at the proxy; the requests that
    // waited are then sent again and answered with 200.
    EXPECT_EQ(interceptor->renewalCount(), 1);
    EXPECT_EQ(proxy.seen().size(), 1u);
    const auto renewed = CredentialStore::load();
    ASSERT_TRUE(renewed);
    // The service replaces the refresh token during a renewal, so the new pair has to be stored or
    // the next renewal would start from the old one.
    EXPECT_NE(renewed->refreshToken, signedIn->refreshToken);
    EXPECT_EQ(renewed->accessToken, client->credential().accessToken);

    // A refused renewal fails every waiting request with its error and stores nothing.
    client->setCredential({std::string(64, '0'), std::string(64, '1'), signedIn->expiresAt});
    for (const HttpResponse& answer : askThreeTimes()) {
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.error.toStdString(), "invalid_grant");
    }
    // The count runs on from the first round: one renewal there and one here, although three
    // requests were refused again.
    EXPECT_EQ(interceptor->renewalCount(), 2);
    // A failed renewal also has to end the refreshing state, or later refusals would wait for an
    // answer that does not come.
    EXPECT_FALSE(interceptor->isRefreshing());
    EXPECT_EQ(CredentialStore::load()->refreshToken, renewed->refreshToken);
}

TEST_F(ServiceRoadsTest, ARefusedStoredCredentialSignsTheUserOut)
{
    signInWithPassword();
    int logouts = 0;
    SettingsManager::setLogoutActions({[&] { ++logouts; }, {}});
    // This changes the client in memory; the store keeps the tokens from the password sign-in
    // until the sign-out empties it. The request is refused, the renewal is refused too, and that
    // signs the user out.
    apiOAuthClient()->setCredential({std::string(64, '0'), std::string(64, '1'), std::nullopt});
    const Result<ResponseMe> answer = me();
    // The action refers to the local counter, so it is taken out before the test ends, and before
    // a failing check could leave the test early.
    SettingsManager::setLogoutActions({});
    EXPECT_EQ(answer.error().httpStatus, 401);
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(CredentialStore::load(), std::nullopt);
}

TEST_F(ServiceRoadsTest, SelfieRoadFromQrCodeToDownloadedPhoto)
{
    signInWithPassword();
    std::optional<Result<ResponseSelfie>> created;
    NetworkManager::getNewSelfieURL([&](Result<ResponseSelfie> result) { created = result; });
    ASSERT_TRUE(waitFor([&] { return created.has_value(); }));
    ASSERT_TRUE(created->ok()) << created->error().description.toStdString();
    const ResponseSelfie selfie = created->value();
    EXPECT_FALSE(selfie.upload_page_visited);

    // The phone reads the QR code off the screen.
    const auto code = QRCode::fromString(selfie.upload_page_url);
    ASSERT_TRUE(code);
    const QString picture = QString::fromStdString(*folder_ / "qr.png");
    ASSERT_TRUE(code->image().save(picture));
    // The raw option prints the decoded text without the name of the code type in front, so the
    // address starts its own line.
    const auto decoded = test_support::run({"zbarimg", "--raw", "-q", picture.toStdString()});
    ASSERT_EQ(decoded.exitCode, 0) << decoded.output;
    // zbarimg may also complain about the missing desktop bus; the decoded text is the line of its own.
    std::smatch line;
    ASSERT_TRUE(std::regex_search(decoded.output, line, std::regex("(^|\\n)(http[^\\n]*)"))) << decoded.output;
    const QUrl uploadPage(QString::fromStdString(line[2]));
    EXPECT_EQ(uploadPage.toString().toStdString(), selfie.upload_page_url.toStdString());

    // Works for both status checks, as they take a record and a callback with one bool. A time-out
    // is recorded as a failure and reads as false.
    const auto ask = [](auto operation, const ResponseSelfie& record) {
        std::optional<bool> answer;
        operation(record, [&](bool value) { answer = value; });
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        return answer.value_or(false);
    };
    EXPECT_FALSE(ask(NetworkManager::checkSelfieStatus, selfie));
    const auto phone = clientFor(uploadPage);
    // Fetching the page is what marks it as visited: the same check answers false before this line
    // and true after it, while the file check stays false until the upload.
    ASSERT_EQ(phone->Get(pathAndQuery(uploadPage).c_str())->status, 200);
    EXPECT_TRUE(ask(NetworkManager::checkSelfieStatus, selfie));
    EXPECT_FALSE(ask(NetworkManager::checkFileStatus, selfie));

    const std::string photo = test_support::readFile(test_support::hopperPortrait);
    ASSERT_EQ(phone
                  ->Post(pathAndQuery(uploadPage).c_str(),
                         httplib::MultipartFormDataItems{{"photo", photo, "selfie.jpg", "image/jpeg"}})
                  ->status,
              200);
    EXPECT_TRUE(ask(NetworkManager::checkFileStatus, selfie));

    const QString destination = DownloadManager::downloadsFolder() + "/" + selfie.code + ".jpg";
    const DownloadManager::RequestObject request{selfie.code, {{QUrl(selfie.file_url), destination}}};
    // The handlers are attached after this call returns but before waitFor runs the event loop.
    const auto download = DownloadManager::responseObject(request);
    std::vector<int> progress;
    int completions = 0;
    download->downloadingProgressHandler = [&](int percent) { progress.push_back(percent); };
    download->completionHandler = [&](Result<QString> result) {
        ++completions;
        EXPECT_TRUE(result.ok()) << result.error().description.toStdString();
        // A finished set reports its identifier, here the selfie's code, and not the path of the
        // file.
        EXPECT_EQ(result.ok() ? result.value() : QString(), selfie.code);
    };
    ASSERT_TRUE(waitFor([&] { return completions > 0; }));
    EXPECT_EQ(test_support::readFile(destination.toStdString()), photo);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);

    EXPECT_EQ(DownloadManager::responseObject(request), download) << "a finished set is handed out again";
    // Asking for a finished set must not complete it a second time; this round of the event loop
    // would deliver such a call before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
}

TEST_F(ServiceRoadsTest, AccountPagesGetTheEmailAsOneQueryValue)
{
    // Put into a query unescaped, this would read as the email "a b" and a second parameter named
    // next.
    const QString tricky = "a+b&next=x@example.org";
    const QUrl registration = NetworkManager::registrationPage(tricky);
    const auto page = clientFor(registration)->Get(pathAndQuery(registration).c_str());
    ASSERT_EQ(page->status, 200);
    // The page shows the whole address in its field with the ampersand escaped for HTML, so the
    // service received it as a single value.
    EXPECT_NE(page->body.find("value=\"a+b&amp;next=x@example.org\""), std::string::npos);
    EXPECT_EQ(QUrlQuery(NetworkManager::passwordResetPage(tricky)).queryItemValue("email", QUrl::FullyDecoded), tricky);
    // An empty email leaves the query out altogether instead of sending a parameter without a
    // value.
    EXPECT_EQ(NetworkManager::registrationPage("").query(), "");
}

} // namespace
} // namespace plumora
