/*
 * Runs the settings, credential, analytics and address rules against real stores kept under the
 * test home. The shared defaults and the credential store are process-wide, so the fixture empties
 * both before each of its tests, and a test that installs a listener, a logout action or a legacy
 * store takes it out again. Tests that touch no store, those of the credential archive and of the
 * address policy, do without the fixture. Most cases write through one interface and read back
 * through another, so they check what was stored as well as what was returned.
 */
#include "settings/AnalyticsProvider.h"
#include "settings/CredentialStore.h"
#include "settings/SettingsManager.h"
#include "settings/UrlPolicy.h"

#include <defaults/UserDefaults.h>
#include <test_support/Files.h>
#include <test_support/QtTestMain.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace plumora {

/// Stands in for the account record of the library layer, which these tests do not link.
class User {};

namespace {

const std::string& settingsHome()
{
    return testHome();
}

class SettingsTest : public testing::Test {
protected:
    // Clearing before rather than after a test means that one which stopped at a failed ASSERT
    // leaves no stored values for the next.
    void SetUp() override
    {
        for (const std::string& key : SettingsManager::sharedDefaults().keys())
            SettingsManager::sharedDefaults().remove(key);
        CredentialStore::remove();
    }
};

TEST_F(SettingsTest, EmptyAndMistypedValuesGiveTheDefaults)
{
    // A reference to the suite the getters read, so raw values of any type can be planted behind
    // the typed setters.
    auto& suite = SettingsManager::sharedDefaults();
    EXPECT_EQ(suite.suiteName(), "group.com.vendrill.dovetane");
    EXPECT_TRUE(SettingsManager::stylizationMode());
    EXPECT_EQ(SettingsManager::stylizationCoefficient(), 0.0f);
    EXPECT_EQ(SettingsManager::estimatedGenerationTime(), 20.0f);
    EXPECT_EQ(SettingsManager::videoPreferredID(), "default");
    EXPECT_EQ(SettingsManager::audioPreferredID(), "default");
    EXPECT_FALSE(SettingsManager::faceARMode());
    EXPECT_EQ(AppSession::currentAvatarCode(), std::nullopt);
    EXPECT_EQ(SettingsManager::serviceSettings().apiBaseAddress, "");

    // Each value has the wrong type for its key, and text is not parsed: "false" still reads as
    // true and "37.25" still as 20. The planted values differ from the defaults, so a silent
    // conversion would show.
    suite.set("stylization_mode", "false");
    suite.set("estimatedGenerationTime", "37.25");
    suite.set("videoPreferredID", true);
    EXPECT_TRUE(SettingsManager::stylizationMode());
    EXPECT_EQ(SettingsManager::estimatedGenerationTime(), 20.0f);
    EXPECT_EQ(SettingsManager::videoPreferredID(), "default");
    // Numbers beyond a float's range: the coefficient goes into the generation's parameters as JSON, where an
    // infinity has no text.
    suite.set("stylization_coeff", 1e300);
    // A float ends near 3.4e38, so 1e300 fits in neither direction and the default is given
    // instead.
    suite.set("estimatedGenerationTime", -1e300);
    EXPECT_EQ(SettingsManager::stylizationCoefficient(), 0.0f);
    EXPECT_EQ(SettingsManager::estimatedGenerationTime(), 20.0f);

    // Now the types are right. The integer 1 is accepted for a float setting, and 37.25 has an
    // exact binary form, so plain equality holds without a tolerance.
    suite.set("stylization_mode", false);
    suite.set("estimatedGenerationTime", 37.25);
    suite.set("stylization_coeff", 1);
    SettingsManager::setAudioPreferredID("mic-1");
    AppSession::setCurrentAvatarCode("avatar-7");
    EXPECT_FALSE(SettingsManager::stylizationMode());
    EXPECT_EQ(SettingsManager::estimatedGenerationTime(), 37.25f);
    EXPECT_EQ(SettingsManager::stylizationCoefficient(), 1.0f);
    EXPECT_EQ(SettingsManager::audioPreferredID(), "mic-1");
    EXPECT_EQ(AppSession::currentAvatarCode(), "avatar-7");
}

TEST_F(SettingsTest, GenerationParametersHoldExactlyTheSixMembers)
{
    const auto text = SettingsManager::generationParameters();
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\n    \""), std::string::npos) << "indented, one member a line";
    const QJsonObject parameters = QJsonDocument::fromJson(QByteArray::fromStdString(*text)).object();
    // The lookups below would not notice an additional member; the count does. A missing one reads
    // as undefined, which equals none of the expected values, not even false.
    EXPECT_EQ(parameters.size(), 6);
    EXPECT_EQ(parameters["compute_LOD"], false);
    EXPECT_EQ(parameters["pipeline_subtype"], "base/mobile");
    // The outer parentheses keep the commas within the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(parameters["blendshapes"], (QJsonObject{{"base", QJsonArray{"mobile_51"}}}));
    EXPECT_EQ(parameters["save_data_for_motion_capture"], true);
    EXPECT_EQ(parameters["net_type"], "net_fast");
    EXPECT_EQ(parameters["avatar_modifications"], (QJsonObject{{"remove_smile", true}, {"repack_texture", false}}));
}

TEST_F(SettingsTest, LogoutForgetsTheUserAndDeletesTheCredentialButKeepsTheRest)
{
    const OAuthCredential credential{"access-0123456789", "refresh-9876543210", 2'000'000'000};
    CredentialStore::save(credential);
    ASSERT_EQ(CredentialStore::load()->refreshToken, credential.refreshToken);
    AppSession::setCurrentAvatarCode("avatar-7");
    SettingsManager::setVideoPreferredID("camera-2");
    SettingsManager::setCurrentUser(std::make_shared<User>());

    std::vector<std::string> calls;
    // The listener and both logout actions append to one list, so their relative order can be
    // checked after the call.
    CredentialStore::setRemovalListener([&] { calls.push_back("tokens dropped"); });
    // The first action runs before the credential is removed and the second after it; by the
    // second, the current user must already be gone.
    SettingsManager::setLogoutActions({[&] { calls.push_back("kit user forgotten"); },
                                       [&] {
                                           EXPECT_EQ(SettingsManager::currentUser(), nullptr);
                                           calls.push_back("flow restarted");
                                       }});
    SettingsManager::logout();
    // The closures refer to locals of this test, so they are taken out before `calls` goes away
    // and a later logout or removal could run them.
    SettingsManager::setLogoutActions({});
    CredentialStore::setRemovalListener({});

    EXPECT_THAT(calls, testing::ElementsAre("kit user forgotten", "tokens dropped", "flow restarted"));
    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    EXPECT_EQ(AppSession::currentAvatarCode(), "avatar-7");
    EXPECT_EQ(SettingsManager::videoPreferredID(), "camera-2");
}

TEST_F(SettingsTest, CredentialLivesOutsidePlainSettingsAndLegacyEntriesMoveIntoTheKeychain)
{
    const OAuthCredential credential{"access-legacy-token", "refresh-legacy-token", std::nullopt};
    const test_support::TemporaryDirectory folder;
    auto legacy = std::make_shared<defaults::UserDefaults>("kit", folder.path());
    legacy->setData(CredentialStore::key, credential.archive());
    CredentialStore::setLegacyDefaults(legacy);

    // The first load finds the credential only in the legacy store and moves it: the old entry is
    // gone afterwards, and the second load still succeeds from the new place.
    const auto loaded = CredentialStore::load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->accessToken, credential.accessToken);
    EXPECT_TRUE(loaded->isExpired(0)) << "no expiry time counts as expired";
    EXPECT_EQ(legacy->data(CredentialStore::key), std::nullopt);
    EXPECT_EQ(CredentialStore::load()->refreshToken, credential.refreshToken);

    legacy->setData(CredentialStore::key, "not a credential");
    CredentialStore::remove();
    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    // Planted again after remove(), so that this load surely meets an unreadable entry, whatever
    // remove() did with the earlier one.
    legacy->setData(CredentialStore::key, "not a credential");
    EXPECT_EQ(CredentialStore::load(), std::nullopt);
    CredentialStore::setLegacyDefaults(nullptr);

    CredentialStore::save(credential);
    // The iterator throws when the folder does not exist, so the config folder must have been made
    // by now. Every regular file below it is searched for the access token's plain text.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(settingsHome() + "/config")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test_support::readFile(entry.path()).find("access-legacy-token"), std::string::npos)
                << entry.path();
        }
    }
}

TEST(CredentialArchiveTest, AnExpiryThatNoArchiveOfOursHoldsIsNoCredential)
{
    const OAuthCredential credential{"access", "refresh", 1'900'000'000};
    ASSERT_EQ(OAuthCredential::fromArchive(credential.archive())->expiresAt, credential.expiresAt);

    // Builds the JSON by hand so that the number reaches the parser exactly as spelled, such as
    // 1e300 or 12.5.
    const auto withExpiry = [](const std::string& expiry) {
        return R"({"access_token":"a","refresh_token":"r","expires_at":)" + expiry + "}";
    };
    struct Case {
        std::string expiry;
        std::optional<std::int64_t> read; ///< none: the entry is no credential
    };
    // The upper limit is 2^53 = 9007199254740992, up to which a double holds every integer. 2^53 +
    // 2 also has an exact double but is refused, so the range counts and not only exactness.
    // Negative whole numbers are accepted.
    const Case cases[] = {{"-5", -5},
                          {"9007199254740992", 9007199254740992},
                          {"1e300", std::nullopt},
                          {"-1e300", std::nullopt},
                          {"12.5", std::nullopt},
                          {"9007199254740994", std::nullopt}};
    for (const Case& c : cases) {
        const auto read = OAuthCredential::fromArchive(withExpiry(c.expiry));
        // A missing credential becomes an empty expiry here, which fails the comparison instead of
        // being dereferenced. In the other branch the whole credential must be absent, not merely
        // its expiry.
        if (c.read)
            EXPECT_EQ(read ? read->expiresAt : std::nullopt, c.read) << c.expiry;
        else
            EXPECT_EQ(read, std::nullopt) << c.expiry;
    }
}

TEST_F(SettingsTest, AnalyticsPayloadEscapesValuesButNotTheBase)
{
    // The pairs keep their order in the body. Space, "=" and "," become %20, %3D and %2C, the
    // accented letter is escaped as its two UTF-8 bytes, "-", "_", "." and "~" stay as they are,
    // and the number 5 is written as text.
    const QByteArray body = AnalyticsProvider::payload({{"t", "event"},
                                                        {"el", "W = 640, H = 480"},
                                                        {"x", QString::fromUtf8("\xC3\xA9")},
                                                        {"y", "a-b_c.d~e"},
                                                        {"ev", 5}});
    // The base is joined here without any escaping, so the comparison fails if the payload escapes
    // these values.
    const QByteArray base =
        "v=1&tid=" + AnalyticsProvider::trackingId().toUtf8() + "&an=" + AnalyticsProvider::applicationName().toUtf8() +
        "&av=" + AnalyticsProvider::applicationVersion().toUtf8() + "&cid=" + AnalyticsProvider::clientId().toUtf8();
    EXPECT_EQ(body, base + "&t=event&el=W%20%3D%20640%2C%20H%20%3D%20480&x=%C3%A9&y=a-b_c.d~e&ev=5" +
                        AnalyticsProvider::screenAndLanguage().toUtf8());
    EXPECT_TRUE(AnalyticsProvider::screenAndLanguage().startsWith("&sr=0x0&ul="))
        << AnalyticsProvider::screenAndLanguage().toStdString();
    EXPECT_EQ(QByteArray::fromBase64(AnalyticsProvider::clientId().toLatin1()).isEmpty(), false);
    EXPECT_EQ(AnalyticsProvider::applicationName(), "settings_tests");
    EXPECT_EQ(AnalyticsProvider::applicationVersion(), "Unknown");
}

TEST(UrlPolicyTest, AllowsHttpsAndLoopbackHttpOnly)
{
    const std::vector<std::pair<const char*, bool>> cases{
        {"https://accounts.example.org/", true},
        {"http://127.0.0.1:8000/", true},
        {"http://[::1]:80/x", true},
        {"http://localhost/", true},
        {"http://192.168.1.4/", false},
        {"http://example.org/", false},
        {"file:///etc/passwd", false},
        {"ftp://127.0.0.1/", false},
        {"plumoraapp://oauth/", false},
        {"", false},
    };
    for (const auto& [address, permitted] : cases)
        EXPECT_EQ(isPermittedWebAddress(QUrl(address)), permitted) << address;
}

} // namespace
} // namespace plumora
