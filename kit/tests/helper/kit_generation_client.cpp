// A process that makes one avatar through the kit and the linked core library, for the tests that kill it or fill
// its disk.
//   kit_generation_client <settings folder> <documents folder> <photo>
// Prints "created CODE" once the record exists and "generated CODE" at the end; exits 1 with the error when either
// step fails.

#include "defaults/UserDefaults.h"
#include "kit/Kit.h"
#include "kit/Queues.h"
#include "kit/Storage.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

using namespace plumora;

namespace {

std::shared_ptr<kit::AvatarModel> await(const std::shared_ptr<kit::AvatarTask>& task, const char* step)
{
    std::optional<kit::Result<std::shared_ptr<kit::AvatarModel>>> result;
    task->completion([&result](const kit::Result<std::shared_ptr<kit::AvatarModel>>& done) { result = done; });
    if (!kit::MainQueue::runUntil([&result] { return result.has_value(); }, 600)) {
        std::fprintf(stderr, "%s: timed out\n", step);
        return nullptr;
    }
    if (!result->isSuccess()) {
        std::fprintf(stderr, "%s: %s\n", step, result->error()->what());
        return nullptr;
    }
    std::printf("%s %s\n", step, result->value()->responseAvatarModel()->code.c_str());
    std::fflush(stdout);
    return result->value();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <settings folder> <documents folder> <photo>\n", argv[0]);
        return 2;
    }
    setenv("XDG_DOCUMENTS_DIR", argv[2], 1);
    kit::Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", argv[1]));
    const cv::Mat photo = cv::imread(argv[3]);
    if (photo.empty()) {
        std::fprintf(stderr, "cannot read %s\n", argv[3]);
        return 2;
    }
    auto resources =
        std::make_shared<kit::ResponseResourcesModel>(kit::ResponseResourcesModel::NameLists{{"base", {"mobile_51"}}},
                                                      kit::ResponseResourcesModel::JSONValues{}, std::nullopt);
    const auto created = await(kit::AvatarManager::createAvatar(std::make_shared<kit::ImageFrame>(photo), "Default",
                                                                "{}", {{"head_1.2", "base/mobile"}, resources}),
                               "created");
    if (!created)
        return 1;
    return await(kit::AvatarManager::downloadAvatar(created), "generated") ? 0 : 1;
}
