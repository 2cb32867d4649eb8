/*
 * Tests the account service from outside, over HTTP against a real child process, and in the last
 * tests through its settings and server classes directly. The fixture starts a service with its
 * data in a temporary folder and offers helpers that register, sign in and send authorised
 * requests. Calling startService again restarts the program on the same data, which is how the
 * tests check what survives a stop or a kill. Replies are checked by status and body, and the data
 * files and the log are also read from disk.
 */
#include "account_service/AccountService.h"
#include "account_service/ServiceProcess.h"

#include <test_support/Files.h>
#include <test_support/LocalServer.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

namespace plumora::account_service {
namespace {

// The lengths, 40 and 128 characters, are those that the settings test expects of a generated
// client.
const OAuthClient appClient{std::string(40, 'a'), std::string(128, 'S')};
// Mixed case on purpose: the service is expected to give the name back in lower case.
const std::string email = "Ada.Lovelace@Example.org";
const std::string password = "analytical engine";
// The upload test expects these bytes back unchanged.
const std::string jpegBytes = "\xFF\xD8\xFF\xE0 not really a whole photo";
// Password hashing is slow on purpose; on a busy machine a reply can take far longer than the client's default wait.
constexpr auto replyTimeout = std::chrono::seconds(120);

// A parse failure is recorded with the text but does not end the test, because a function that
// returns a value cannot use the fatal ASSERT macros.
Json::Value parse(const std::string& text)
{
    Json::Value root;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

struct Address {
    std::string host;
    int port;
};

Address parseAddress(const std::string& address)
{
    const std::smatch match = [&] {
        std::smatch m;
        std::regex_match(address, m, std::regex(R"(http://([^:/]+):(\d+)/)"));
        return m;
    }();
    EXPECT_FALSE(match.empty()) << address;
    return {match[1], std::stoi(match[2])};
}

class AccountServiceTest : public testing::Test {
protected:
    // Also serves as the restart: the data folder stays the same from one call to the next, so the
    // new process finds the accounts and tokens of the old one.
    void startService(bool withUploadPage, int passwordIterations = ServiceSettings().passwordIterations)
    {
        client_.reset();
        // The old process must be gone before the new one opens the same data. Assigning the new
        // pointer alone would start the second process while the first still ran.
        service_.reset();
        ServiceSettings settings;
        settings.dataFolder = folder_ / "data";
        settings.clients = {appClient};
        settings.passwordIterations = passwordIterations;
        if (withUploadPage)
            settings.uploadHost = "127.0.0.1";
        service_ = std::make_unique<ServiceProcess>(test_support::buildPath("bin/plumora-account-service"),
                                                    folder_.path(), settings);
        // The port may differ after each start, so the client is made anew from the address that
        // this process reported.
        const Address address = parseAddress(service_->baseAddress());
        client_ = std::make_unique<httplib::Client>(address.host, address.port);
        // Applies to this client only; a test that makes its own client has to set its own
        // timeout.
        client_->set_read_timeout(replyTimeout);
    }

    void SetUp() override { startService(false); }

    httplib::Result post(const std::string& path, const httplib::Params& form)
    {
        return client_->Post(path.c_str(), form);
    }

    // Registers the mixed-case address unless told otherwise. A fatal failure here leaves only
    // this helper, and the calling test goes on.
    void registerAccount(const std::string& name = email, const std::string& secret = password)
    {
        const auto reply =
            post("/accounts/register/", {{"email", name}, {"password", secret}, {"confirmation", secret}});
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 201) << reply->body;
    }

    // With the second argument false, the client must identify itself in another way, such as the
    // Basic header that the first test sets.
    httplib::Result token(httplib::Params form, bool withClientInBody = true)
    {
        if (withClientInBody) {
            form.emplace("client_id", appClient.id);
            form.emplace("client_secret", appClient.secret);
        }
        return client_->Post("/o/token/", form);
    }

    Json::Value signIn(const std::string& name = email, const std::string& secret = password)
    {
        const auto reply = token({{"grant_type", "password"}, {"username", name}, {"password", secret}});
        EXPECT_TRUE(reply);
        EXPECT_EQ(reply->status, 200) << reply->body;
        return parse(reply->body);
    }

    httplib::Result get(const std::string& path, const std::string& accessToken)
    {
        return client_->Get(path.c_str(), {{"Authorization", "Bearer " + accessToken}});
    }

    // Declared first and so destroyed last: the service has stopped before its folder is removed.
    test_support::TemporaryDirectory folder_;
    std::unique_ptr<ServiceProcess> service_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(AccountServiceTest, PasswordGrantGivesTokensThatNameTheAccountInLowerCase)
{
    registerAccount();
    // The blanks and the newline around the address must be ignored, as they easily slip in when
    // an address is typed or pasted.
    const Json::Value tokens = signIn("  " + email + "\n");
    EXPECT_EQ(tokens["token_type"].asString(), "Bearer");
    EXPECT_EQ(tokens["expires_in"].asInt(), 3600);
    EXPECT_EQ(tokens["access_token"].asString().size(), 64u);
    EXPECT_NE(tokens["access_token"], tokens["refresh_token"]);

    const auto me = get("/me/", tokens["access_token"].asString());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(parse(me->body)["username"].asString(), "ada.lovelace@example.org");

    // The client may also authenticate with Basic, and a refresh spends the refresh token.
    client_->set_basic_auth(appClient.id, appClient.secret);
    // The body carries no client id or secret here, so a reply of 200 proves that the Basic header
    // was accepted.
    const auto renewed =
        token({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"].asString()}}, false);
    ASSERT_TRUE(renewed);
    ASSERT_EQ(renewed->status, 200) << renewed->body;
    EXPECT_NE(parse(renewed->body)["access_token"], tokens["access_token"]);
    // The first renewal erased the hash of this refresh token, so the same request now finds
    // nothing.
    const auto again =
        token({{"grant_type", "refresh_token"}, {"refresh_token", tokens["refresh_token"].asString()}}, false);
    EXPECT_EQ(again->status, 400);
    EXPECT_EQ(parse(again->body)["error"].asString(), "invalid_grant");
}

TEST_F(AccountServiceTest, RefusesWhatItCannotVouchFor)
{
    registerAccount();
    struct Case {
        const char* what;
        httplib::Params form;
        int status;
        const char* error;
    };
    // A wrong password and an unknown account must look the same, 400 with invalid_grant, so that
    // the reply does not tell which addresses have accounts. A client that fails to identify
    // itself gets 401 instead, even when the user's password is right.
    const std::vector<Case> cases{
        {"wrong password",
         {{"grant_type", "password"},
          {"username", email},
          {"password", "wrong"},
          {"client_id", appClient.id},
          {"client_secret", appClient.secret}},
         400,
         "invalid_grant"},
        {"unknown account",
         {{"grant_type", "password"},
          {"username", "nobody@example.org"},
          {"password", password},
          {"client_id", appClient.id},
          {"client_secret", appClient.secret}},
         400,
         "invalid_grant"},
        {"wrong client secret",
         {{"grant_type", "password"},
          {"username", email},
          {"password", password},
          {"client_id", appClient.id},
          {"client_secret", "guess"}},
         401,
         "invalid_client"},
        {"no client", {{"grant_type", "password"}, {"username", email}, {"password", password}}, 401, "invalid_client"},
        {"unknown grant",
         {{"grant_type", "client_credentials"}, {"client_id", appClient.id}, {"client_secret", appClient.secret}},
         400,
         "unsupported_grant_type"},
        {"made-up code",
         {{"grant_type", "authorization_code"},
          {"code", "00"},
          {"redirect_uri", "plumoraapp://oauth/"},
          {"client_id", appClient.id},
          {"client_secret", appClient.secret}},
         400,
         "invalid_grant"},
    };
    for (const Case& c : cases) {
        const auto reply = client_->Post("/o/token/", c.form);
        ASSERT_TRUE(reply) << c.what;
        EXPECT_EQ(reply->status, c.status) << c.what;
        EXPECT_EQ(parse(reply->body)["error"].asString(), c.error) << c.what;
    }
    // Covers an empty header, a bearer token that was never issued and a scheme other than Bearer.
    for (const std::string header : {"", "Bearer 0123", "Basic abc"}) {
        const auto me = client_->Get("/me/", {{"Authorization", header}});
        EXPECT_EQ(me->status, 401) << header;
    }
}

TEST_F(AccountServiceTest, RegistrationRefusesDuplicatesAndWeakInputAndEscapesTheAddress)
{
    registerAccount();
    // The first form is the registered address in lower case, which must count as the same
    // account. Each of the others breaks one rule: the form of the address, the length of the
    // password, or the match with its confirmation.
    const std::vector<httplib::Params> refused{
        {{"email", "ada.lovelace@example.org"}, {"password", password}, {"confirmation", password}},
        {{"email", "not an address"}, {"password", password}, {"confirmation", password}},
        {{"email", "b@example.org"}, {"password", "short"}, {"confirmation", "short"}},
        {{"email", "b@example.org"}, {"password", password}, {"confirmation", "something else"}},
    };
    // The form is a multimap ordered by key, so the value shown on failure is the confirmation and
    // not the address.
    for (const auto& form : refused)
        EXPECT_EQ(client_->Post("/accounts/register/", form)->status, 400) << form.begin()->second;

    // The query decodes to a quote and a bracket that would close an attribute, followed by a
    // script tag. The page has to repeat it as entities, and the second search shows that it is
    // repeated at all, not merely dropped.
    const auto page = client_->Get("/accounts/register/?next=%22%3E%3Cscript%3Ex@y.z");
    ASSERT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_NE(page->body.find("&quot;&gt;&lt;script&gt;x@y.z"), std::string::npos);
}

TEST_F(AccountServiceTest, BrowserSignInRedirectsWithCodeAndStateAndTheCodeWorksOnce)
{
    registerAccount();
    const std::string query = "/o/authorize/?response_type=code&client_id=" + appClient.id +
                              "&redirect_uri=plumoraapp%3A%2F%2Foauth%2F&state=st4te";
    const auto form = client_->Get(query.c_str());
    ASSERT_EQ(form->status, 200);
    EXPECT_NE(form->body.find("name=\"password\""), std::string::npos);
    EXPECT_NE(form->body.find("/accounts/register/"), std::string::npos);

    // An address that is not the app's must be answered with an error and not with a redirect,
    // which would carry the code to another site.
    const auto foreign = client_->Get(("/o/authorize/?response_type=code&client_id=" + appClient.id +
                                       "&redirect_uri=https%3A%2F%2Fevil.example%2F&state=x")
                                          .c_str());
    EXPECT_EQ(foreign->status, 400);

    httplib::Params signIn{
        {"response_type", "code"}, {"client_id", appClient.id}, {"redirect_uri", "plumoraapp://oauth/"},
        {"state", "st4te"},        {"username", email},         {"password", "wrong"}};
    // A wrong password gives 401 and no redirect. The same form is then sent again with only the
    // password changed, so the difference in the replies comes from the password alone.
    EXPECT_EQ(client_->Post("/o/authorize/", signIn)->status, 401);
    signIn.find("password")->second = password;
    const auto redirect = client_->Post("/o/authorize/", signIn);
    ASSERT_EQ(redirect->status, 302);
    // The match below keeps iterators into this string, so it has to be a named variable that
    // outlives them.
    const std::string location = redirect->get_header_value("Location");
    std::smatch match;
    ASSERT_TRUE(
        std::regex_match(location, match, std::regex(R"(plumoraapp://oauth/\?code=([0-9a-f]{64})&state=st4te)")))
        << location;

    // The redirect address is sent again because redeemCode compares it with the one stored when
    // the code was issued.
    const httplib::Params exchange{
        {"grant_type", "authorization_code"}, {"code", match[1]}, {"redirect_uri", "plumoraapp://oauth/"}};
    const auto tokens = token(exchange);
    ASSERT_EQ(tokens->status, 200) << tokens->body;
    EXPECT_EQ(parse(get("/me/", parse(tokens->body)["access_token"].asString())->body)["username"].asString(),
              "ada.lovelace@example.org");
    // The first exchange removed the code, so an identical request must fail.
    EXPECT_EQ(token(exchange)->status, 400);
}

TEST_F(AccountServiceTest, RefusesSelfiesWithoutAnUploadAddress)
{
    registerAccount();
    // SetUp started the service without an upload host, so there is no page to which a phone could
    // be sent.
    const auto reply =
        client_->Post("/selfies/", {{"Authorization", "Bearer " + signIn()["access_token"].asString()}}, "", "");
    EXPECT_EQ(reply->status, 503);
}

TEST_F(AccountServiceTest, SelfieFileAppearsOnceThePhoneHasSentIt)
{
    // Replaces the service from SetUp, which has no upload listener. The accounts are registered
    // afterwards, with the new process.
    startService(true);
    registerAccount();
    registerAccount("someone@example.org");
    const std::string owner = signIn()["access_token"].asString();
    const std::string stranger = signIn("someone@example.org")["access_token"].asString();
    const httplib::Headers bearer{{"Authorization", "Bearer " + owner}};

    const auto created = client_->Post("/selfies/", bearer, "", "");
    ASSERT_EQ(created->status, 201) << created->body;
    const Json::Value record = parse(created->body);
    for (const char* member : {"code", "file_url", "upload_page_url", "url"})
        EXPECT_TRUE(record[member].isString()) << member;
    EXPECT_EQ(record["upload_page_visited"], false);
    const std::string base = service_->baseAddress();
    const std::string path = record["url"].asString().substr(base.size() - 1);
    const std::string filePath = record["file_url"].asString().substr(base.size() - 1);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(record["upload_page_url"].asString().rfind(service_->uploadAddress(), 0), 0u);

    // Before the upload even the owner gets 404 for the file. A stranger gets 404 for the record
    // itself, as for a code that does not exist, while a request without a token gets 401.
    EXPECT_EQ(client_->Head(filePath.c_str(), bearer)->status, 404);
    EXPECT_EQ(get(path, stranger)->status, 404);
    EXPECT_EQ(client_->Get(path.c_str())->status, 401);

    const Address upload = parseAddress(service_->uploadAddress());
    // Stands for the phone: it talks to the upload listener and sends no access token, so the code
    // in the path is all it has.
    httplib::Client phone(upload.host, upload.port);
    phone.set_read_timeout(replyTimeout);
    const std::string uploadPath = record["upload_page_url"].asString().substr(service_->uploadAddress().size() - 1);
    // The API listener does not serve the upload page.
    EXPECT_EQ(client_->Get(uploadPath.c_str())->status, 404);
    ASSERT_EQ(phone.Get(uploadPath.c_str())->status, 200);
    // Fetching the page on the phone is what sets the flag; the owner sees it change from the
    // false checked above.
    EXPECT_EQ(parse(client_->Get(path.c_str(), bearer)->body)["upload_page_visited"], true);

    // A refused upload must not use up the code: the next request sends a photo to the same path
    // and succeeds.
    EXPECT_EQ(
        phone.Post(uploadPath.c_str(), httplib::MultipartFormDataItems{{"photo", "hello", "a.txt", "text/plain"}})
            ->status,
        400);
    ASSERT_EQ(
        phone.Post(uploadPath.c_str(), httplib::MultipartFormDataItems{{"photo", jpegBytes, "a.jpg", "image/jpeg"}})
            ->status,
        200);
    EXPECT_EQ(client_->Head(filePath.c_str(), bearer)->status, 200);
    const auto file = client_->Get(filePath.c_str(), bearer);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, jpegBytes);
    EXPECT_EQ(file->get_header_value("Content-Type"), "image/jpeg");
    EXPECT_EQ(get(filePath, stranger)->status, 404);
}

TEST_F(AccountServiceTest, KeepsAccountsAndTokensOwnerOnlyHashedAndAcrossRestarts)
{
    registerAccount();
    const Json::Value tokens = signIn();
    // The new process knows only what the files hold, so the old access token and the sign-in
    // below test the token file and the accounts file in turn.
    startService(false);
    EXPECT_EQ(get("/me/", tokens["access_token"].asString())->status, 200);
    signIn();

    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_ / "data")) {
        struct stat status {};
        ASSERT_EQ(::stat(entry.path().c_str(), &status), 0);
        // The mask keeps the group and other bits: mode 0700 gives 0, whereas 0750 would give 050
        // and fail. Folders are checked as well as files.
        EXPECT_EQ(status.st_mode & 077, 0u) << entry.path();
        if (!entry.is_regular_file())
            continue;
        const std::string content = test_support::readFile(entry.path());
        // The token file may hold hashes only, so a plain search for the secrets must find nothing
        // in any file.
        for (const std::string& secret :
             {password, tokens["access_token"].asString(), tokens["refresh_token"].asString()})
            EXPECT_EQ(content.find(secret), std::string::npos) << entry.path();
    }
    // The log was truncated by the restart and covers the second run only. That run did receive
    // this access token, in the request to /me/ above.
    const std::string log = test_support::readFile(service_->logPath());
    EXPECT_EQ(log.find(tokens["access_token"].asString()), std::string::npos);
}

TEST_F(AccountServiceTest, AKillDuringUseLosesNoAnsweredAccountOrSession)
{
    // Cheap hashes, so that many writes are under way when the kill comes.
    startService(false, 1000);
    registerAccount();
    const Json::Value tokens = signIn();
    // The fixed seed gives the same series of delays in each run of the test.
    std::mt19937 random(5);
    std::vector<std::string> answered;
    for (int round = 0; round < 3; ++round) {
        // Read again in each round, because the restarted service may listen on another port.
        const Address address = parseAddress(service_->baseAddress());
        std::atomic<bool> gone = false;
        // The thread has a client of its own, since startService replaces the shared one. It alone
        // appends to the list of answered names, and the main thread reads that list only after
        // the join.
        std::thread writer([&, round] {
            httplib::Client client(address.host, address.port);
            for (int i = 0; !gone; ++i) {
                const std::string name = "user" + std::to_string(round) + "." + std::to_string(i) + "@example.org";
                const httplib::Params form{{"email", name}, {"password", password}, {"confirmation", password}};
                const auto reply = client.Post("/accounts/register/", form);
                // Only a 201 that arrived counts as a promise. An account whose reply was cut off
                // by the kill may or may not exist, so it is not recorded. No reply at all ends
                // the thread.
                if (reply && reply->status == 201)
                    answered.push_back(name);
                else if (!reply)
                    return;
            }
        });
        // Waits between 100 and 499 milliseconds, so that the kill falls at a different point of
        // the writing in each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
        // SIGKILL cannot be handled, so the service has no chance to finish a write or tidy up.
        // The dead process is reaped when startService destroys the old ServiceProcess.
        ASSERT_EQ(::kill(service_->pid(), SIGKILL), 0);
        gone = true;
        writer.join();
        startService(false, 1000);
        // This token was issued before the first kill and has to survive each of the three.
        EXPECT_EQ(get("/me/", tokens["access_token"].asString())->status, 200) << "round " << round;
    }
    // Guards against an empty success: with hardly any answered accounts the loop below would
    // prove nothing.
    ASSERT_GT(answered.size(), 3u) << "the kills came while accounts were being written";
    for (const std::string& name : answered)
        EXPECT_EQ(token({{"grant_type", "password"}, {"username", name}, {"password", password}})->status, 200) << name;
}

TEST_F(AccountServiceTest, PasswordResetGoesThroughTheMailboxAndEndsOldSessions)
{
    registerAccount();
    const Json::Value tokens = signIn();
    // The percent signs encode a plus and an at sign; the page must open with such an address
    // filled in.
    EXPECT_EQ(client_->Get("/accounts/password/reset/?email=ada%2Blist%40example.org")->status, 200);
    ASSERT_EQ(post("/accounts/password/reset/", {{"email", email}})->status, 200);
    // An unknown address gets the same 200 as a real one, so the form cannot be used to find out
    // who has an account.
    EXPECT_EQ(post("/accounts/password/reset/", {{"email", "nobody@example.org"}})->status, 200);

    // The test reads the mail from a folder below the data folder, taking the first entry found
    // there.
    const auto mailbox = std::filesystem::directory_iterator(folder_ / "data/mailbox");
    ASSERT_NE(mailbox, std::filesystem::directory_iterator());
    const std::string mail = test_support::readFile(mailbox->path());
    std::smatch match;
    // The token in the mail is the only plain copy, as the service itself keeps just its hash.
    ASSERT_TRUE(std::regex_search(mail, match, std::regex(R"(token=([0-9a-f]{64}))"))) << mail;
    // The account is not named in the form; the service learns it from the token.
    ASSERT_EQ(
        post("/accounts/password/reset/confirm/", {{"token", match[1]}, {"password", "difference engine"}})->status,
        200);
    // The token was spent by the first use. The sign-in with the second password below also shows
    // that this attempt changed nothing.
    EXPECT_EQ(post("/accounts/password/reset/confirm/", {{"token", match[1]}, {"password", "third one!"}})->status,
              400);
    signIn(email, "difference engine");
    EXPECT_EQ(token({{"grant_type", "password"}, {"username", email}, {"password", password}})->status, 400);
    // Setting the new password removed the sessions opened with the old one, although this token
    // had not expired.
    EXPECT_EQ(get("/me/", tokens["access_token"].asString())->status, 401);
}

TEST(ServiceSettingsTest, NewSettingsHoldOneRandomClientOwnerOnly)
{
    const test_support::TemporaryDirectory folder;
    // The service folder does not exist yet, so create has to make it.
    ServiceSettings::create(folder / "service/settings.json");
    ServiceSettings::create(folder / "other.json");
    const ServiceSettings settings = ServiceSettings::read(folder / "service/settings.json");
    ASSERT_EQ(settings.clients.size(), 1u);
    EXPECT_EQ(settings.clients[0].id.size(), 40u);
    EXPECT_EQ(settings.clients[0].secret.size(), 128u);
    // Two files made one after the other must not share a secret, which a fixed default would do.
    EXPECT_NE(settings.clients[0].secret, ServiceSettings::read(folder / "other.json").clients[0].secret);
    // The data folder is expected next to the settings file, and not relative to the working
    // directory.
    EXPECT_EQ(settings.dataFolder, folder / "service/data");
    struct stat status {};
    ASSERT_EQ(::stat((folder / "service/settings.json").c_str(), &status), 0);
    // The mask covers all nine permission bits, so the mode has to be exactly 0600 and not merely
    // closed to others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // An existing file must not be replaced, since that would discard the client secret it holds.
    EXPECT_THROW(ServiceSettings::create(folder / "other.json"), std::runtime_error);
}

TEST(AccountService, StopsRightAfterStarting)
{
    // A stop that follows the start at once must still end both listeners instead of leaving them serving.
    test_support::TemporaryDirectory folder;
    ServiceSettings settings;
    settings.dataFolder = folder / "data";
    settings.uploadHost = "127.0.0.1";
    settings.clients = {appClient};
    // Whether the stop overtakes the start depends on thread timing, so one pass could succeed by
    // luck. A listener left serving would show up as a stop or a destructor that does not return.
    for (int i = 0; i < 20; ++i) {
        AccountService service(settings);
        service.start();
        service.stop();
    }
}

TEST(AccountService, AFailedStartLeavesItsPortsFree)
{
    // The upload listener's port is taken: the start fails, and the API's port must not stay bound by it.
    test_support::TemporaryDirectory folder;
    ServiceSettings settings;
    settings.dataFolder = folder / "data";
    settings.clients = {appClient};
    // Holds its port until the end of the test, so the later start with an upload page cannot get
    // it.
    const test_support::LocalServer holder;
    const int taken = parseAddress(holder.address()).port;
    {
        // Finds a free port by letting a service start and report its address. The block ends that
        // service, which gives the port back before it is asked for by number.
        AccountService probe(settings);
        probe.start();
        settings.port = parseAddress(probe.baseAddress()).port;
    }
    settings.uploadHost = "127.0.0.1";
    settings.uploadPort = taken;
    {
        // Has the API port free and only the upload port taken, so the failure comes from the
        // second listener alone.
        AccountService blocked(settings);
        EXPECT_THROW(blocked.start(), std::runtime_error);
    }
    // Without the upload page nothing stands in the way except the API port itself, so this start
    // succeeds only if the failed one released it.
    settings.uploadHost.reset();
    AccountService again(settings);
    EXPECT_NO_THROW(again.start());
}

} // namespace
} // namespace plumora::account_service
