/*
 * Checks that the kit's avatar list and current user survive restarts, unreadable data, killed
 * writers and parallel writers. The tests work on the settings and documents folders of the
 * `KitTest` fixture and reach the stored data through `Storage`, `AvatarManager` and
 * `VendrillTarnwick`. A new `UserDefaults` object over the same settings folder plays the part of
 * a fresh process. The last two tests start real processes that add records to the same folders.
 */
#include "KitFixture.h"

#include "kit/Kit.h"
#include "kit/Storage.h"

#include <test_support/Files.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

using namespace plumora;
using namespace plumora::kit;

extern char** environ;

namespace {

// Tests tell records apart by code and owner; the other fields are fixed filler. Leaving out
// `user` gives a record that belongs to nobody.
std::shared_ptr<ResponseAvatarModel> record(const std::string& code, std::optional<std::string> user = std::nullopt)
{
    return std::make_shared<ResponseAvatarModel>(code, std::move(user), "Default", "{}", "blendshapes/base/mobile51",
                                                 "head_1.2", "base/mobile");
}

// A missing list and an empty one both come out as an empty vector, so a test that must tell them
// apart asks `Storage::avatars()` itself.
std::vector<std::string> codes(const std::optional<AvatarRecords>& records)
{
    std::vector<std::string> result;
    if (records)
        for (const auto& r : *records)
            result.push_back(r->code);
    return result;
}

pid_t spawnClient(const std::vector<std::string>& arguments)
{
    // The pointers borrow the strings in `arguments`, which outlive the spawn call. The array has
    // to end in a null pointer, and `posix_spawn` does no PATH search, so the first argument must
    // be a path.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    return pid;
}

} // namespace

TEST_F(KitTest, AddingPutsTheNewestFirstAndAFreshProcessSeesIt)
{
    EXPECT_FALSE(Storage::avatars());
    EXPECT_FALSE(Storage::user());
    for (const char* code : {"A", "B", "C"})
        Storage::addAvatar(record(code));
    EXPECT_EQ(codes(Storage::avatars()), (std::vector<std::string>{"C", "B", "A"}));

    // Swapping in a new defaults object makes the next read depend on what was stored, not on what
    // the old object held.
    Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", settings()));
    EXPECT_EQ(codes(Storage::avatars()), (std::vector<std::string>{"C", "B", "A"}));
    // Setting no list is expected to leave the stored one alone; it is not a way to clear it.
    Storage::setAvatars(std::nullopt);
    EXPECT_EQ(codes(Storage::avatars()), (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(KitTest, UnreadableListIsSetAsideBeforeItIsReplaced)
{
    defaults::UserDefaults store("standard", settings());
    // Plants bytes that cannot be decoded under the list's own key, through a second defaults
    // object on the same folder.
    store.setData(Storage::avatarsKey, "garbage that is no archive");
    EXPECT_FALSE(Storage::avatars());
    Storage::addAvatar(record("A"));
    EXPECT_EQ(codes(Storage::avatars()), (std::vector<std::string>{"A"}));
    // The old bytes must be kept unchanged under the suffixed key, so that adding to an unreadable
    // list does not destroy what was there.
    EXPECT_EQ(store.data(std::string(Storage::avatarsKey) + ".unreadable"), "garbage that is no archive");
}

TEST_F(KitTest, NullUserIsStoredAndReadBackAsNone)
{
    VendrillTarnwick::createNewUser("U1", [](const auto& result) { ASSERT_TRUE(result.isSuccess()); });
    EXPECT_EQ(VendrillTarnwick::getCurrentUser()->code, "U1");
    Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", settings()));
    EXPECT_EQ(VendrillTarnwick::getCurrentUser()->code, "U1");
    VendrillTarnwick::setUser(nullptr);
    Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", settings()));
    EXPECT_FALSE(VendrillTarnwick::getCurrentUser());
    // The key still holds data after the null user was set: "no user" is a stored value, not a
    // removed key.
    EXPECT_TRUE(defaults::UserDefaults("standard", settings()).data(Storage::userKey));
}

TEST_F(KitTest, ListingKeepsTheCurrentUsersAvatarsAsTheSameObjects)
{
    // Starts false and is set in the callback alone, so the check also proves that the callback
    // ran before `getAvatars` returned.
    bool empty = false;
    AvatarManager::getAvatars(CacheType::fromCache, std::nullopt, [&](const auto& result) {
        empty = !result.isSuccess() && std::string(result.error()->what()) == "Cache is empty.";
    });
    EXPECT_TRUE(empty);

    Storage::addAvatar(record("MINE-1", "me"));
    Storage::addAvatar(record("NOBODY"));
    Storage::addAvatar(record("THEIRS", "them"));
    Storage::addAvatar(record("MINE-2", "me"));
    Storage::addAvatar(record(".."));
    const auto list = [] {
        std::vector<std::shared_ptr<AvatarModel>> models;
        AvatarManager::getAvatars(CacheType::fromServer, std::nullopt,
                                  [&](const auto& result) { models = result.value(); });
        return models;
    };
    EXPECT_EQ(list().size(), 1u); // no user: only the record without one; ".." is left out
    VendrillTarnwick::setUser(std::make_shared<ResponseUserModel>(std::nullopt, "me", std::nullopt, std::nullopt));
    // Holding on to these models matters for the last check, which compares pointers: a second
    // listing must hand out the same object, not an equal copy.
    const auto first = list();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0]->responseAvatarModel()->code, "MINE-2");
    EXPECT_EQ(first[1]->responseAvatarModel()->code, "MINE-1");
    EXPECT_EQ(list()[0], first[0]);
}

TEST_F(KitTest, DeletingRefusesCodesThatAreNoSingleFolder)
{
    std::filesystem::create_directories(modelFolder() + "/KEEP");
    Storage::addAvatar(record("KEEP"));
    // Joined to the model folder, "" and "." would name that folder itself and ".." its parent;
    // the last two span more than one path step.
    for (const char* code : {"", ".", "..", "a/b", "../models"}) {
        // The model starts from a valid record and gets the bad code afterwards, in both its
        // record and its folder, so the refusal has to come from `deleteAvatar`.
        auto model = std::make_shared<AvatarModel>(record("KEEP"));
        model->setResponseAvatarModel(record(code));
        model->folder = std::make_shared<Folder>(code);
        bool failed = false;
        AvatarManager::deleteAvatar(model, [&](const Result<bool>& result) { failed = !result.isSuccess(); });
        EXPECT_TRUE(failed) << code;
    }
    EXPECT_TRUE(std::filesystem::exists(modelFolder() + "/KEEP"));
    EXPECT_EQ(codes(Storage::avatars()), (std::vector<std::string>{"KEEP"}));

    const auto keep = AvatarManager::buildAvatar(record("KEEP"));
    bool deleted = false;
    AvatarManager::deleteAvatar(keep,
                                [&](const Result<bool>& result) { deleted = result.isSuccess() && result.value(); });
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(std::filesystem::exists(modelFolder() + "/KEEP"));
    EXPECT_TRUE(codes(Storage::avatars()).empty());
    // A folder that is already gone still lets the record go.
    AvatarManager::deleteAvatar(keep, [&](const Result<bool>& result) { deleted = result.isSuccess(); });
    EXPECT_TRUE(deleted);
    EXPECT_EQ(AvatarManager::buildAvatar(record("KEEP")), keep);
}

TEST_F(KitTest, AKillAtAnyMomentLeavesAReadableList)
{
    const std::string client = test_support::buildPath("tests/kit_storage_client");
    Storage::addAvatar(record("FIRST"));
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        // The count is far more than the client should finish before the kill, so the signal lands
        // while it is still adding.
        const pid_t pid = spawnClient({client, settings(), documents(), "add", "100000"});
        // Waits 2000 to 41999 microseconds, since the remainder runs from 0 to 39999. The fixed
        // seed repeats the same delays in each run.
        std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 40000));
        kill(pid, SIGKILL);
        int status = 0;
        // Reaping the child makes sure it is gone before the list is read.
        waitpid(pid, &status, 0);
        Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", settings()));
        // "FIRST" was stored before the loop, so a missing list here means that a kill damaged it.
        ASSERT_TRUE(Storage::avatars()) << "round " << round;
    }
    const size_t before = Storage::avatars()->size();
    Storage::addAvatar(record("LAST"));
    EXPECT_EQ(Storage::avatars()->size(), before + 1);
}

TEST_F(KitTest, TwoProcessesAddingAtOnceLoseNothing)
{
    const std::string client = test_support::buildPath("tests/kit_storage_client");
    const pid_t first = spawnClient({client, settings(), documents(), "add", "40"});
    const pid_t second = spawnClient({client, settings(), documents(), "add", "40"});
    // Runs while both clients are adding, which makes three writers. Each adds 40 records, hence
    // the 120 expected at the end; one lost update would lower the count.
    for (int i = 0; i < 40; ++i)
        Storage::addAvatar(record("HERE-" + std::to_string(i)));
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(status, 0);
    waitpid(second, &status, 0);
    EXPECT_EQ(status, 0);
    Storage::setUserDefaults(std::make_shared<defaults::UserDefaults>("standard", settings()));
    EXPECT_EQ(Storage::avatars()->size(), 120u);
}
