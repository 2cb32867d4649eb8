// Generations through the real core library in a second process, killed at random points or run out of disk: the
// avatars and records made before stay whole, and the next generation works.

#include "KitFixture.h"

#include "kit/Kit.h"

#include <test_support/Commands.h>
#include <test_support/Files.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

using namespace plumora::kit;
namespace fs = std::filesystem;

namespace {

// The real core library runs here, so a photo of a real face is used. It comes from matplotlib's
// sample data, which must be installed at this path.
const std::string portrait = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

/// Every file under a folder, by its relative name, with its bytes.
std::map<std::string, std::string> contents(const std::string& folder)
{
    // The map sorts by name, so two snapshots compare equal whatever order the directory lists its
    // entries in.
    std::map<std::string, std::string> files;
    // The iterator throws if the folder is gone, so a lost avatar fails the test instead of
    // passing as an empty snapshot.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), folder)] = test_support::readFile(entry.path());
    return files;
}

std::uintmax_t bytesUnder(const std::string& folder)
{
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            total += entry.file_size();
    return total;
}

class KilledGeneration : public KitTest {
protected:
    std::vector<std::string> client(const std::string& settings, const std::string& documents) const
    {
        return {test_support::buildPath("tests/kit_generation_client"), settings, documents, portrait};
    }

    /// Generates one avatar to its end and gives its code.
    std::string generate(const std::string& settings, const std::string& documents)
    {
        const auto result = test_support::run(client(settings, documents));
        EXPECT_EQ(result.exitCode, 0) << result.output;
        // The marker is 10 characters long and the code after it 36, so a marker found at 0 gives
        // characters 10 to 45. Without a marker the result is empty, which callers assert against.
        const size_t at = result.output.find("generated ");
        return at == std::string::npos ? "" : result.output.substr(at + 10, 36);
    }

    /// The stored list, read afresh as a new process would, holds `code` as a finished avatar.
    static ::testing::AssertionResult listsFinished(const std::string& settings, const std::string& code)
    {
        // A new store object over the same folder has to load what the client process wrote. It
        // also replaces the process-wide store that the next line reads.
        Storage::setUserDefaults(std::make_shared<plumora::defaults::UserDefaults>("standard", settings));
        const auto records = Storage::avatars();
        if (!records)
            return ::testing::AssertionFailure() << "the list cannot be read";
        const auto record =
            std::find_if(records->begin(), records->end(), [&](const auto& avatar) { return avatar->code == code; });
        if (record == records->end())
            return ::testing::AssertionFailure() << code << " is not listed";
        // A record alone is not enough: the model built from it must also find its files.
        if (!AvatarManager::buildAvatar(*record)->isDownloaded())
            return ::testing::AssertionFailure() << code << " is listed but not whole";
        return ::testing::AssertionSuccess();
    }
};

TEST_F(KilledGeneration, AtAnyPointLosesNoEarlierAvatarAndTheNextOneWorks)
{
    // Times one undisturbed generation, program start included, to learn the span in which a kill
    // can hit.
    const auto started = std::chrono::steady_clock::now();
    const std::string earlier = generate(settings(), documents());
    ASSERT_FALSE(earlier.empty());
    const auto length =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const auto before = contents(modelFolder() + "/" + earlier);

    // The fixed seed repeats the same draws in each run. A delay is 50 ms plus a remainder below
    // the measured length, or below 100 ms if that is longer: a run of 2000 ms gives 50 to 2049
    // ms.
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
        const auto arguments = client(settings(), documents());
        // posix_spawn wants a null-terminated array of pointers. They point into the strings of
        // `arguments`, which must therefore live until the spawn has returned.
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        // From the record's creation to the last files of the avatar.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % std::max<long>(length.count(), 100)));
        ::kill(pid, SIGKILL);
        // Waiting makes sure the client has ended before its files are read, and leaves no zombie.
        // The status is not checked, since the client may have finished before the kill.
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(listsFinished(settings(), earlier)) << "round " << round;
        EXPECT_EQ(contents(modelFolder() + "/" + earlier), before) << "round " << round;
    }
    // Whatever the four killed runs left behind must not disturb a run that is allowed to finish.
    const std::string next = generate(settings(), documents());
    ASSERT_FALSE(next.empty());
    EXPECT_TRUE(listsFinished(settings(), next));
    EXPECT_TRUE(listsFinished(settings(), earlier));
}

TEST_F(KilledGeneration, OnAFullDiskFailsClearlyAndKeepsEverythingEarlier)
{
    const std::string earlier = generate(settings(), documents());
    ASSERT_FALSE(earlier.empty());
    // A small disk holding the settings and the documents, with room for a little more than they take.
    const std::string disk = root_ / "disk";
    fs::create_directory(disk);
    // The sizes of the existing files plus 4 MiB, or 4194304 bytes: the copy below fits, but a
    // further avatar should not. The new folder is still empty and adds nothing.
    const auto room = bytesUnder(root_.path()) + 4 * 1024 * 1024;
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, ("size=" + std::to_string(room)).c_str()) != 0)
        GTEST_SKIP() << "cannot mount a small disk: " << std::strerror(errno);
    // Detaches the disk on each way out of the test, a failed assertion included. As a local it is
    // destroyed before the fixture's temporary folder, which can then be removed.
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    for (const char* folder : {"settings", "Documents"})
        fs::copy(root_ / folder, disk + "/" + folder, fs::copy_options::recursive);
    const std::string settings = disk + "/settings", documents = disk + "/Documents";
    const auto before = contents(documents + "/models/" + earlier);
    const auto settingsBefore = contents(settings);

    const auto result = test_support::run(client(settings, documents));
    EXPECT_EQ(result.exitCode, 1) << "a clear failure, not a crash: " << result.output;
    EXPECT_TRUE(listsFinished(settings, earlier));
    EXPECT_EQ(contents(documents + "/models/" + earlier), before);
    // Checks only that the settings files are still there, not their bytes. What the list holds is
    // covered by listsFinished above.
    for (const auto& [name, bytes] : settingsBefore)
        EXPECT_TRUE(fs::exists(settings + "/" + name)) << name;
}

} // namespace
