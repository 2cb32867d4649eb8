/*
 * Gives typed access to the shared settings suite, with a default for whatever is missing, and
 * holds the current user, the debug flag and the logout actions in memory. Stored values are read
 * from the suite on each call and not cached here, while the in-memory ones are gone when the
 * process ends. logout works across both kinds of state and hands over to the layers above through
 * callbacks, so this code need not know them.
 */
#include "settings/SettingsManager.h"

#include "settings/AnalyticsProvider.h"
#include "settings/CredentialStore.h"

#include <defaults/UserDefaults.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <iostream>
#include <limits>

namespace plumora {
namespace {

constexpr float defaultEstimatedGenerationTime = 20;

struct ProcessValues {
    std::shared_ptr<User> currentUser;
    bool debugMode = false;
    SettingsManager::LogoutActions logoutActions;
};

// Created on first use, so it is ready even for code that runs during static initialization.
ProcessValues& processValues()
{
    static ProcessValues values;
    return values;
}

// Just a missing id becomes "default"; a stored "none" is returned as it is.
std::string deviceId(const char* key)
{
    return SettingsManager::sharedDefaults().string(key).value_or("default");
}

/// The stored number, unless a float cannot hold it (it would become an infinity).
float storedFloat(const char* key, float fallback)
{
    const auto value = SettingsManager::sharedDefaults().number(key);
    // A stored 1e39 is above the largest float, about 3.4e38, and gives the fallback. The absolute
    // value covers large negative numbers, and a NaN fails the comparison as well.
    return value && std::abs(*value) <= std::numeric_limits<float>::max() ? static_cast<float>(*value) : fallback;
}

// A missing setting and a stored empty text look the same to the caller.
std::string storedText(const char* key)
{
    return SettingsManager::sharedDefaults().string(key).value_or("");
}

} // namespace

defaults::UserDefaults& SettingsManager::sharedDefaults()
{
    // Opened once and kept until the process ends, so the returned reference stays valid for
    // callers that hold on to it.
    static defaults::UserDefaults suite(suiteName);
    return suite;
}

bool SettingsManager::stylizationMode()
{
    return sharedDefaults().boolean("stylization_mode").value_or(true);
}

float SettingsManager::stylizationCoefficient()
{
    return storedFloat("stylization_coeff", 0);
}

float SettingsManager::estimatedGenerationTime()
{
    return storedFloat("estimatedGenerationTime", defaultEstimatedGenerationTime);
}

void SettingsManager::setEstimatedGenerationTime(float seconds)
{
    // A float widens to a double without loss, so estimatedGenerationTime reads back exactly the
    // number given here.
    sharedDefaults().set("estimatedGenerationTime", static_cast<double>(seconds));
    std::cout << "time: " << seconds << std::endl;
    AnalyticsProvider::logTiming("Avatar Generation", "GenerationTime", std::nullopt, static_cast<double>(seconds));
}

std::string SettingsManager::videoPreferredID()
{
    return deviceId("videoPreferredID");
}

std::string SettingsManager::audioPreferredID()
{
    return deviceId("audioPreferredID");
}

void SettingsManager::setVideoPreferredID(const std::string& id)
{
    sharedDefaults().set("videoPreferredID", std::string_view(id));
}

void SettingsManager::setAudioPreferredID(const std::string& id)
{
    sharedDefaults().set("audioPreferredID", std::string_view(id));
}

bool SettingsManager::faceARMode()
{
    return sharedDefaults().boolean("faceARMode").value_or(false);
}

void SettingsManager::setFaceARMode(bool on)
{
    sharedDefaults().set("faceARMode", on);
}

std::optional<std::string> SettingsManager::generationParameters()
{
    // The same content on each call, so the optional is always filled. QJsonObject sorts its keys,
    // so the text starts with "avatar_modifications" whatever the order below.
    const QJsonObject parameters{
        {"compute_LOD", false},
        {"pipeline_subtype", "base/mobile"},
        {"blendshapes", QJsonObject{{"base", QJsonArray{"mobile_51"}}}},
        {"save_data_for_motion_capture", true},
        {"net_type", "net_fast"},
        {"avatar_modifications", QJsonObject{{"remove_smile", true}, {"repack_texture", false}}},
    };
    return QJsonDocument(parameters).toJson(QJsonDocument::Indented).toStdString();
}

ServiceSettings SettingsManager::serviceSettings()
{
    // Filled by position: the order must follow the fields of ServiceSettings. They are all
    // strings, so two swapped entries would still compile, and a secret could end up in the place
    // of an id.
    return {storedText("api_base_url"),        storedText("accounts_base_url"),    storedText("login_client_id"),
            storedText("login_client_secret"), storedText("api_client_id"),        storedText("api_client_secret"),
            storedText("analytics_url"),       storedText("analytics_tracking_id")};
}

std::shared_ptr<User> SettingsManager::currentUser()
{
    return processValues().currentUser;
}

void SettingsManager::setCurrentUser(std::shared_ptr<User> user)
{
    processValues().currentUser = std::move(user);
}

bool SettingsManager::debugMode()
{
    return processValues().debugMode;
}

void SettingsManager::setDebugMode(bool on)
{
    processValues().debugMode = on;
}

void SettingsManager::setLogoutActions(LogoutActions actions)
{
    // Replaces both actions together. One that is left empty in the new set is simply skipped by
    // logout.
    processValues().logoutActions = std::move(actions);
}

// The order matters: the kit's user, the current user and the credential go first, and the flow
// restarts last, so the new flow does not start with the old account still signed in. Removing the
// credential also runs the store's removal listener, which therefore comes before the restart.
void SettingsManager::logout()
{
    ProcessValues& values = processValues();
    if (values.logoutActions.forgetKitUser)
        values.logoutActions.forgetKitUser();
    values.currentUser.reset();
    CredentialStore::remove();
    if (values.logoutActions.restartFlow)
        values.logoutActions.restartFlow();
}

std::optional<std::string> AppSession::currentAvatarCode()
{
    // Empty until an avatar code has been stored for the first time. As logout does not touch this
    // key, the code is still there at the next sign-in.
    return SettingsManager::sharedDefaults().string(currentAvatarKey);
}

void AppSession::setCurrentAvatarCode(const std::string& code)
{
    SettingsManager::sharedDefaults().set(currentAvatarKey, std::string_view(code));
}

} // namespace plumora
