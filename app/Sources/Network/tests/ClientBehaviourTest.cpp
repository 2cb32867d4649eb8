// Signing, downloads, analytics, QR codes and texts, against small servers of the test's own.

#include "NetworkTestSupport.h"

#include "network/DownloadManager.h"
#include "network/Localizator.h"
#include "network/NetworkManager.h"
#include "network/OAuth2Client.h"
#include "network/QRCode.h"
#include "network/Reachability.h"

#include <defaults/UserDefaults.h>
#include <settings/AnalyticsProvider.h>
#include <settings/CredentialStore.h>
#include <settings/SettingsManager.h>

#include <QDateTime>
#include <QDir>
#include <gtest/gtest.h>

namespace plumora {
namespace {

using testing_support::RecordingServer;
using testing_support::waitFor;

// Drives the network classes against loopback servers and checks both the answers they hand back
// and the requests those servers saw. The fixture points both base addresses at api_ and gives the
// session a fixed credential, while elsewhere_ plays a foreign host; the token, QR code, text and
// reachability tests need no fixture. A test registers routes, starts an operation, then calls
// waitFor, which runs the Qt event loop until the callback has stored its result. Route handlers
// run on server threads, so what they share with the test needs a lock.
class ClientBehaviourTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto& suite = SettingsManager::sharedDefaults();
        suite.set("api_base_url", api_.address());
        suite.set("accounts_base_url", api_.address());
        // The stored credential goes before NetworkManager::with, because a new configuration
        // starts with whatever is stored and would otherwise take over an earlier test's tokens.
        CredentialStore::remove();
        NetworkManager::with("client", "secret");
        NetworkManager::session()->interceptor()->oauthClient()->setCredential(
            {"the-access-token", "the-refresh-token", std::nullopt});
    }

    RecordingServer api_;
    // Both servers listen on loopback and differ by port, so the signing test also shows that an
    // equal host name is not enough to get the token.
    RecordingServer elsewhere_;
};

TEST_F(ClientBehaviourTest, SignsOnlyRequestsToTheApiHostAlsoAcrossRedirects)
{
    const std::string foreign = elsewhere_.address();
    api_.routes().Get("/me/", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(foreign + "landing/", 302);
    });
    elsewhere_.routes().Get("/landing/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(R"({"username":"someone"})", "application/json");
    });
    elsewhere_.routes().Get("/record/", [](const httplib::Request&, httplib::Response& response) {
        // The server says visited while the record passed in says false, so an answer of true
        // proves that the record was fetched anew.
        response.set_content(R"({"code":"c","file_url":"","upload_page_url":"","url":"","upload_page_visited":true})",
                             "application/json");
    });

    std::optional<Result<ResponseMe>> me;
    NetworkManager::getMe([&](Result<ResponseMe> result) { me = result; });
    ASSERT_TRUE(waitFor([&] { return me.has_value(); }));
    EXPECT_TRUE(me->ok());

    ResponseSelfie record{"c", "", "", QString::fromStdString(foreign + "record/"), false};
    std::vector<bool> answers;
    NetworkManager::checkSelfieStatus(record, [&](bool visited) { answers.push_back(visited); });
    // Two of these have a scheme other than HTTP, and names under .invalid do not resolve. Each
    // must still call back, with false, or the wait for four answers times out.
    for (const char* refused : {"file:///etc/passwd", "http://example.invalid/record/", "ftp://127.0.0.1/"}) {
        record.url = refused;
        NetworkManager::checkSelfieStatus(record, [&](bool visited) { answers.push_back(visited); });
    }
    ASSERT_TRUE(waitFor([&] { return answers.size() == 4; }));
    // The answers are counted rather than compared by position, since a refusal may arrive before
    // the fetched record does.
    EXPECT_EQ(std::ranges::count(answers, true), 1) << "only the foreign record, which is visited, answers true";

    ASSERT_EQ(api_.seen().size(), 1u);
    EXPECT_EQ(api_.seen()[0].authorization, "Bearer the-access-token");
    // One request is the landing page reached through the redirect, the other the record. A
    // missing header is recorded as an empty string, so the comparison below means that no
    // Authorization header with a value was sent.
    ASSERT_EQ(elsewhere_.seen().size(), 2u);
    for (const auto& request : elsewhere_.seen())
        EXPECT_EQ(request.authorization, "") << request.path;
}

TEST_F(ClientBehaviourTest, DownloadSetsCompleteExactlyOnceAndKeepTheOldFileOnFailure)
{
    elsewhere_.routes().Get("/a", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(100'000, 'A'), "image/jpeg");
    });
    elsewhere_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("no", "text/plain");
    });
    const QString folder = DownloadManager::downloadsFolder() + "/sets";
    // Emptying the folder first lets the listing further down name the exact files that this run
    // left behind.
    QDir(folder).removeRecursively();
    const QUrl a(QString::fromStdString(elsewhere_.address() + "a"));
    const QUrl missing(QString::fromStdString(elsewhere_.address() + "missing"));

    struct Outcome {
        int completions = 0;
        std::optional<Result<QString>> last;
    };
    // Requests a set, attaches a counting handler and waits for the first completion. The handler
    // stays on the returned object and refers to the outcome, so the outcome is declared by the
    // caller and outlives this call.
    const auto run = [](const DownloadManager::RequestObject& request, Outcome& outcome) {
        auto object = DownloadManager::responseObject(request);
        object->completionHandler = [&outcome](Result<QString> result) {
            ++outcome.completions;
            outcome.last = result;
        };
        EXPECT_TRUE(waitFor([&] { return outcome.completions > 0; }));
        // Twenty more rounds of up to 10 ms give a second, unwanted completion the chance to
        // arrive and be counted.
        for (int i = 0; i < 20; ++i)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return object;
    };

    Outcome same;
    // The same address and destination appear twice in one set. The set still completes once, and
    // the file holds 100,000 bytes, not two copies run together.
    run({"same", {{a, folder + "/one"}, {a, folder + "/one"}}}, same);
    EXPECT_EQ(same.completions, 1);
    EXPECT_TRUE(same.last->ok());
    EXPECT_EQ(test_support::readFile((folder + "/one").toStdString()), std::string(100'000, 'A'));

    Outcome empty;
    // A set without files has no download that could end it, yet it must complete, and asking
    // again with the same identifier returns the same finished object.
    const auto emptyObject = run({"empty", {}}, empty);
    EXPECT_EQ(empty.completions, 1);
    EXPECT_EQ(DownloadManager::responseObject({"empty", {}}), emptyObject);

    test_support::writeFile((folder + "/kept").toStdString(), "the user's earlier photo");
    Outcome mixed;
    // One file fails with 404 and the other succeeds. The set reports the failure once, and the
    // body of the 404 answer must not reach the destination, where an earlier file already lies.
    const auto failedObject = run({"mixed", {{missing, folder + "/kept"}, {a, folder + "/two"}}}, mixed);
    EXPECT_EQ(mixed.completions, 1);
    ASSERT_FALSE(mixed.last->ok());
    EXPECT_EQ(mixed.last->error().httpStatus, 404);
    EXPECT_EQ(test_support::readFile((folder + "/kept").toStdString()), "the user's earlier photo");
    // The successful file stays although its set failed, and no partial file is listed. This comes
    // before the next request, which could add "three" to the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name), (QStringList{"kept", "one", "two"}));
    // Holding failedObject keeps its address in use, so a different pointer really means a new
    // object.
    EXPECT_NE(DownloadManager::responseObject({"mixed", {{a, folder + "/three"}}}), failedObject)
        << "a failed set starts anew";
}

TEST_F(ClientBehaviourTest, AnalyticsStaysSilentUntilAnAddressIsSetThenSendsInOrder)
{
    auto& suite = SettingsManager::sharedDefaults();
    suite.remove("analytics_url");
    // Without an address this event has to be dropped, not queued: if it were sent later, it would
    // come in ahead of the two hits checked below.
    AnalyticsProvider::logEvent("Settings", "Logout");
    suite.set("analytics_url", elsewhere_.address());
    suite.set("analytics_tracking_id", "UA-TEST-1");
    std::mutex mutex;
    std::vector<std::string> bodies;
    elsewhere_.routes().Post("/collect", [&](const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex);
        bodies.push_back(request.body);
        response.set_content("ok", "text/plain");
    });
    AnalyticsProvider::logEvent("Avatar Generation", "Generated From Library", QString("W = 640, H = 480"));
    AnalyticsProvider::logTiming("Avatar Generation", "GenerationTime", std::nullopt, 31.5);
    // The server records a request before its body arrives, so the wait is for the bodies; once
    // both are in, both entries of seen() exist as well.
    ASSERT_TRUE(waitFor([&] {
        const std::lock_guard lock(mutex);
        return bodies.size() == 2;
    }));
    const auto hits = elsewhere_.seen();
    EXPECT_EQ(hits[0].path, "/collect");
    EXPECT_TRUE(hits[0].userAgent.starts_with("network_tests/Unknown (")) << hits[0].userAgent;
    const std::lock_guard lock(mutex);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_TRUE(bodies[0].starts_with("v=1&tid=UA-TEST-1&an=network_tests&av=Unknown&cid=")) << bodies[0];
    // The label is percent-encoded: in "W = 640, H = 480" a space becomes %20, the equals sign %3D
    // and the comma %2C, so its own equals signs cannot be read as field separators.
    EXPECT_NE(bodies[0].find("&el=W%20%3D%20640%2C%20H%20%3D%20480"), std::string::npos) << bodies[0];
    // The timing was logged without a label, and sr follows directly after utt with no empty field
    // between them.
    EXPECT_NE(bodies[1].find("&t=timing&utc=Avatar%20Generation&utv=GenerationTime&utt=31.5&sr="), std::string::npos)
        << bodies[1];
    suite.remove("analytics_url");
}

TEST(OAuth2ClientTest, ATokenLifetimeIsWholeSecondsFromNowOrTheAnswerIsRefused)
{
    // Fractions are cut off, so 3600.75 counts as 3600, and zero is a valid lifetime. Negative
    // numbers, numbers that are too large, strings and objects make the whole answer unusable,
    // while null counts the same as a missing field.
    const struct {
        const char* lifetime;                // the JSON text of "expires_in", or nothing to leave it out
        std::optional<std::int64_t> seconds; // the expiry, in seconds from now; nothing for none
        bool usable;
    } cases[] = {
        {nullptr, std::nullopt, true},
        {"null", std::nullopt, true},
        {"3600", 3600, true},
        {"0", 0, true},
        {"3600.75", 3600, true},
        {"-1", std::nullopt, false},
        {"-1e300", std::nullopt, false},
        {"1e300", std::nullopt, false},
        {"9007199254740992", std::nullopt, false},
        {"\"3600\"", std::nullopt, false},
        {"{}", std::nullopt, false},
    };
    RecordingServer service;
    // The case number travels in the path: /token/2 selects the third row. The lifetime is pasted
    // in as raw JSON, so the row with inner quotes sends a string and not a number.
    service.routes().Post(R"(/token/(\d+))", [&cases](const httplib::Request& request, httplib::Response& response) {
        const char* lifetime = cases[std::stoul(request.matches[1].str())].lifetime;
        response.set_content(std::string(R"({"access_token":"new","token_type":"Bearer","refresh_token":"again")") +
                                 (lifetime ? std::string(R"(,"expires_in":)") + lifetime : "") + "}",
                             "application/json");
    });
    for (size_t n = 0; n < std::size(cases); ++n) {
        const char* lifetime = cases[n].lifetime ? cases[n].lifetime : "(none)";
        const QString address = QString::fromStdString(service.address());
        OAuth2Client client("id", "secret", QUrl(address + "authorize/"),
                            QUrl(address + "token/" + QString::number(n)));
        // The old credential has recognisable values, which shows afterwards whether the answer
        // replaced it.
        client.setCredential({"old", "older", 1234});
        std::optional<Result<OAuthCredential>> answer;
        // The client reads the clock at an unknown moment between before and after, so the expiry
        // is checked as a range. With 1000 before, 1002 after and a lifetime of 3600, anything
        // from 4600 to 4602 passes.
        const std::int64_t before = QDateTime::currentSecsSinceEpoch();
        client.signIn("someone", "password", [&](Result<OAuthCredential> result) { answer = std::move(result); });
        ASSERT_TRUE(waitFor([&] { return answer.has_value(); })) << lifetime;
        const std::int64_t after = QDateTime::currentSecsSinceEpoch();
        ASSERT_EQ(answer->ok(), cases[n].usable) << lifetime;
        if (!cases[n].usable) {
            EXPECT_EQ(client.credential().accessToken, "old") << lifetime << ": a refused answer replaces nothing";
            EXPECT_EQ(client.credential().expiresAt, 1234) << lifetime;
            continue;
        }
        const std::optional<std::int64_t> expiresAt = answer->value().expiresAt;
        ASSERT_EQ(expiresAt.has_value(), cases[n].seconds.has_value()) << lifetime;
        if (expiresAt) {
            EXPECT_GE(*expiresAt, before + *cases[n].seconds) << lifetime;
            EXPECT_LE(*expiresAt, after + *cases[n].seconds) << lifetime;
        }
        EXPECT_EQ(client.credential().accessToken, "new") << lifetime;
    }
}

TEST(QRCodeTest, EncodesLatin1TextAsSharpTwoColourModules)
{
    // The emoji has no Latin-1 code, so there is no QR code for this text rather than one with a
    // replacement character.
    EXPECT_EQ(QRCode::fromString(QString::fromUtf8("smile \xF0\x9F\x98\x80")), std::nullopt);
    const auto accented = QRCode::fromString(QString::fromUtf8("caf\xC3\xA9"));
    ASSERT_TRUE(accented);
    // The accented letter takes two bytes in UTF-8, C3 A9, but one byte, E9, in the encoded data.
    EXPECT_EQ(accented->data, QByteArray("caf\xE9"));

    QRCode code = *QRCode::fromString("http://127.0.0.1:8000/upload/0123456789abcdef/");
    EXPECT_EQ(code.errorCorrection, QRCode::ErrorCorrection::Low);
    EXPECT_EQ(code.image().size(), QSize(200, 200));
    code.size = {400, 400};
    const QImage raw = code.rawImage();
    const QImage large = code.image();
    ASSERT_EQ(large.size(), QSize(400, 400));
    // The raw image has one pixel for each module, and the scale need not be whole: if it were 37
    // wide, a module would take about 10.8 pixels.
    const double modulePixels = 400.0 / raw.width();
    for (int y = 0; y < large.height(); ++y)
        for (int x = 0; x < large.width(); ++x) {
            // Smooth scaling would leave grey pixels along the module edges, so each pixel has to
            // be pure black or pure white.
            const QRgb pixel = large.pixel(x, y);
            ASSERT_TRUE(pixel == qRgb(0, 0, 0) || pixel == qRgb(255, 255, 255)) << x << ", " << y;
        }
    // Modules are sampled at their centres, away from edges that rounding may shift. With 37
    // modules, the centre of module 4 is 4.5 times 10.8, which lands on pixel 48.
    for (int my = 0; my < raw.height(); ++my)
        for (int mx = 0; mx < raw.width(); ++mx)
            ASSERT_EQ(
                large.pixel(static_cast<int>((mx + 0.5) * modulePixels), static_cast<int>((my + 0.5) * modulePixels)),
                raw.pixel(mx, my))
                << mx << ", " << my;
    EXPECT_EQ(raw.pixel(0, 0), qRgb(255, 255, 255)) << "quiet zone";
    // Module (4, 4) is the first one past a light border of four modules, the dark corner of the
    // finder pattern.
    EXPECT_EQ(raw.pixel(4, 4), qRgb(0, 0, 0)) << "finder pattern";

    EXPECT_EQ(errorCorrectionFromLetter("q"), std::nullopt);
    EXPECT_EQ(errorCorrectionFromLetter("Q"), QRCode::ErrorCorrection::Quartile);
    EXPECT_EQ(letter(QRCode::ErrorCorrection::High), "H");
}

TEST(LocalizatorTest, GivesTheTableTextOrTheKey)
{
    Localizator& texts = Localizator::shared();
    texts.setTablePath(QString::fromStdString(test_support::buildPath("share/plumora/Localizable.plist")));
    EXPECT_EQ(texts.localized("Looks good!"), "Looks good!");
    // The table is read on demand, and the plain text above came back without it. This check must
    // therefore stay ahead of the first key that is found in the table.
    EXPECT_FALSE(texts.isLoaded());
    EXPECT_EQ(texts.localized("viewer.hair"), "Hair");
    // Parts of a key beyond a text are ignored, whereas a key whose last part is missing from the
    // table comes back unchanged.
    EXPECT_EQ(texts.localized("viewer.hair.extra"), "Hair");
    EXPECT_EQ(texts.localized("viewer.nothing"), "viewer.nothing");
    EXPECT_EQ(localizedDescription(ReachbilityError::internetIsNotAvailable), "Please check your internet connection.");

    const test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "broken.plist", "<plist><dict><key>viewer</key>");
    // A new path also discards the table loaded before, since "Hair" is no longer found. The
    // broken file yields keys instead of an error.
    texts.setTablePath(QString::fromStdString(folder / "broken.plist"));
    EXPECT_EQ(texts.localized("viewer.hair"), "viewer.hair");
    // The instance is shared, so the good path is put back for whatever uses it next.
    texts.setTablePath(QString::fromStdString(test_support::buildPath("share/plumora/Localizable.plist")));
}

TEST(ReachabilityTest, HoldsForALoopbackService)
{
    // The test starts no service at this address and still expects true, so the check does not
    // depend on an answer from the server.
    SettingsManager::sharedDefaults().set("api_base_url", "http://127.0.0.1:9/");
    EXPECT_TRUE(Reachability::isConnectedToNetwork());
}

} // namespace
} // namespace plumora
