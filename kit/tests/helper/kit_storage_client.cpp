// A second process on the kit's storage, for the tests.
//   kit_storage_client <settings folder> <documents folder> list    prints the listed avatar codes, one a line
//   kit_storage_client <settings folder> <documents folder> add N   adds N records as fast as it can

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Storage.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using namespace plumora;

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <settings folder> <documents folder> list | add N\n", argv[0]);
        return 2;
    }
    setenv("XDG_DOCUMENTS_DIR", argv[2], 1);
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", argv[1]));
    const std::string command = argv[3];
    if (command == "list") {
        int status = 1;
        kit::AvatarManager::getAvatars(kit::CacheType::fromCache, std::nullopt, [&status](const auto& result) {
            if (!result.isSuccess()) {
                std::fprintf(stderr, "%s\n", result.error()->what());
                return;
            }
            for (const auto& avatar : result.value())
                std::printf("%s\n", avatar->responseAvatarModel()->code.c_str());
            status = 0;
        });
        return status;
    }
    if (command == "add" && argc == 5) {
        const int count = std::atoi(argv[4]);
        for (int i = 0; i < count; ++i)
            kit::Storage::addAvatar(
                std::make_shared<kit::ResponseAvatarModel>(kit::makeAvatarCode(), std::nullopt, "Default", "{}",
                                                           "blendshapes/base/mobile51", "head_1.2", "base/mobile"));
        return 0;
    }
    return 2;
}
