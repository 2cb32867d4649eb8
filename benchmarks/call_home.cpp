// Makes the settings and Documents folders of the environment those of a signed-in user whose current avatar is a
// generated avatar folder, so that `Plumora --camera` opens the viewer for a call without sign-in or onboarding.
//
// Usage: call_home AVATAR_FOLDER [BACKGROUND_ID]

#include "kit/AvatarModel.h"
#include "kit/Kit.h"
#include "kit/Storage.h"
#include "library/AvatarSettings.h"
#include "settings/SettingsManager.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "Usage: call_home AVATAR_FOLDER [BACKGROUND_ID]\n");
        return 2;
    }
    const std::filesystem::path generated = argv[1];
    if (!std::filesystem::is_regular_file(generated / "model.gltf")) {
        std::fprintf(stderr, "call_home: %s holds no generated avatar (model.gltf)\n", argv[1]);
        return 1;
    }
    using namespace plumora;
    const std::string user = "caller@example.org", code = "CALL-AVATAR";
    kit::VendrillTarnwick::createNewUser(user, [](const auto&) {});
    auto record = std::make_shared<kit::ResponseAvatarModel>(code, user, "Caller", "Caller",
                                                             "blendshapes/base/mobile51", "head_1.2", "base/mobile");
    const std::filesystem::path folder = kit::Folder(code).generateURL();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder.parent_path());
    std::filesystem::copy(generated, folder, std::filesystem::copy_options::recursive, error);
    if (error) {
        std::fprintf(stderr, "call_home: cannot copy %s to %s: %s\n", argv[1], folder.c_str(), error.message().c_str());
        return 1;
    }
    kit::Storage::addAvatar(record);
    AppSession::setCurrentAvatarCode(code);
    AvatarSettings(*kit::AvatarManager::buildAvatar(record)).setBackgroundID(argc > 2 ? argv[2] : "bg3");
    std::printf("%s\n", folder.c_str());
    return 0;
}
