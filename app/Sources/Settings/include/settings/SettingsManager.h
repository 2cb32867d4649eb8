#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumora {
namespace defaults {
class UserDefaults;
}

/// The signed-in account, defined with the user backgrounds.
class User;

struct RenderSize {
    double width = 720;
    double height = 480;
};

/// Where the web service and the analytics endpoint are, and the application's OAuth 2 clients. All are settings
/// of the shared suite; a missing address means the feature is off.
struct ServiceSettings {
    std::string apiBaseAddress;      ///< "api_base_url", ending in "/".
    std::string accountsBaseAddress; ///< "accounts_base_url", ending in "/".
    std::string loginClientId;       ///< "login_client_id": the browser sign-in's client.
    std::string loginClientSecret;   ///< "login_client_secret"
    std::string apiClientId;         ///< "api_client_id": password sign-in, signing and renewal.
    std::string apiClientSecret;     ///< "api_client_secret"
    std::string analyticsAddress;    ///< "analytics_url": scheme and host of the collection endpoint.
    std::string analyticsTrackingId; ///< "analytics_tracking_id"
};

/// Typed access to the shared settings suite "group.com.vendrill.dovetane" and the few process-wide values that
/// several parts of the application share. Every accessor reads the stored value anew; a missing value, or one of
/// another type, gives the default. Main thread only.
class SettingsManager {
public:
    static constexpr const char* suiteName = "group.com.vendrill.dovetane";

    /// The suite, created at first use in the standard settings folder.
    static defaults::UserDefaults& sharedDefaults();

    static bool stylizationMode();          ///< "stylization_mode", default true
    static float stylizationCoefficient();  ///< "stylization_coeff", default 0
    static float estimatedGenerationTime(); ///< "estimatedGenerationTime" in seconds, default 20
    /// Stores the time, prints "time: <seconds>" and sends the generation timing hit.
    static void setEstimatedGenerationTime(float seconds);
    static std::string videoPreferredID(); ///< "videoPreferredID": a camera id, "default" or "none"
    static std::string audioPreferredID(); ///< "audioPreferredID": a microphone id, "default" or "none"
    static void setVideoPreferredID(const std::string& id);
    static void setAudioPreferredID(const std::string& id);
    static bool faceARMode(); ///< "faceARMode", default false
    static void setFaceARMode(bool on);
    /// The generation parameters every new avatar is described with, as indented JSON.
    static std::optional<std::string> generationParameters();

    static ServiceSettings serviceSettings();

    static constexpr RenderSize renderSize{};

    static std::shared_ptr<User> currentUser();
    static void setCurrentUser(std::shared_ptr<User> user);
    static bool debugMode();
    static void setDebugMode(bool on);

    /// What sign-out asks of the layers above: the kit forgets its user, and the application starts its flow anew
    /// (which then shows the login screen).
    struct LogoutActions {
        std::function<void()> forgetKitUser;
        std::function<void()> restartFlow;
    };
    static void setLogoutActions(LogoutActions actions);

    /// Forgets the kit's user and `currentUser`, deletes the stored credential, and restarts the flow. Avatars,
    /// the current avatar and the device choices stay.
    static void logout();
};

/// The one value that survives a restart: the avatar shown last.
class AppSession {
public:
    static constexpr const char* currentAvatarKey = "dovetane_current_avatar";

    static std::optional<std::string> currentAvatarCode();
    static void setCurrentAvatarCode(const std::string& code);
};

} // namespace plumora
