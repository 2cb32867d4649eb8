/*
 * Tests the settings store against real files, each test in a temporary folder of its own. They
 * cover the type rules of the getters, the refusal of unsuitable names and numbers, the setting
 * aside of damaged files, and writers that run at once in several processes. Some tests write the
 * settings file directly, to produce content that the setters do not.
 */
#include "defaults/UserDefaults.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using plumora::defaults::UserDefaults;

TEST(UserDefaults, ValuesKeepTheirTypeAndAnotherTypeReadsAsMissing)
{
    test_support::TemporaryDirectory folder;
    UserDefaults defaults("suite", folder.path());
    defaults.set("flag", true);
    // 2 to the power 40 does not fit in 32 bits, so a narrower integer on the way would show.
    defaults.set("count", std::int64_t{1} << 40);
    // A whole number on purpose: it must come back as a real number, and integer must not accept
    // it below.
    defaults.set("ratio", 3.0);
    defaults.set("name", "Ada");
    defaults.set("list", std::vector<std::string>{"a", "", "c"});
    // The length is given because the bytes begin with a zero, where a plain C string would end.
    defaults.setData("blob", std::string("\0\xff\x10z", 4));

    EXPECT_EQ(defaults.boolean("flag"), true);
    EXPECT_EQ(defaults.integer("count"), std::int64_t{1} << 40);
    // An integer may be read as a number, though a real number may not be read as an integer.
    EXPECT_EQ(defaults.number("count"), static_cast<double>(std::int64_t{1} << 40));
    EXPECT_EQ(defaults.number("ratio"), 3.0);
    EXPECT_EQ(defaults.string("name"), "Ada");
    EXPECT_EQ(defaults.stringList("list"), (std::vector<std::string>{"a", "", "c"}));
    EXPECT_EQ(defaults.data("blob"), std::string("\0\xff\x10z", 4));

    EXPECT_EQ(defaults.integer("ratio"), std::nullopt);
    EXPECT_EQ(defaults.boolean("count"), std::nullopt);
    EXPECT_EQ(defaults.number("flag"), std::nullopt);
    EXPECT_EQ(defaults.string("blob"), std::nullopt);
    EXPECT_EQ(defaults.data("name"), std::nullopt);
    EXPECT_EQ(defaults.stringList("name"), std::nullopt);
    EXPECT_EQ(defaults.string("absent"), std::nullopt);

    defaults.remove("name");
    // Removing a key that does not exist is allowed and changes nothing.
    defaults.remove("absent");
    EXPECT_EQ(defaults.string("name"), std::nullopt);
    // The names come back sorted, not in the order they were set, and "name" has gone.
    EXPECT_EQ(defaults.keys(), (std::vector<std::string>{"blob", "count", "flag", "list", "ratio"}));
    EXPECT_THROW(defaults.set("ratio", std::nan("")), std::runtime_error);
}

TEST(UserDefaults, ANumberThatIsNotFiniteReadsAsMissing)
{
    test_support::TemporaryDirectory folder;
    UserDefaults defaults("suite", folder.path());
    // Written by hand, since set refuses such values. The finite member must still be readable
    // beside them.
    test_support::writeFile(defaults.filePath(),
                            "{\"nan\": NaN, \"up\": Infinity, \"down\": -Infinity, \"ratio\": 2.5}");
    for (const char* key : {"nan", "up", "down"})
        EXPECT_EQ(defaults.number(key), std::nullopt) << key;
    EXPECT_EQ(defaults.number("ratio"), 2.5);
}

TEST(UserDefaults, SuiteNamesStayInsideTheFolder)
{
    test_support::TemporaryDirectory folder;
    for (const char* name : {"", ".", "..", "a/b", "/etc/passwd"})
        EXPECT_THROW(UserDefaults(name, folder.path()), std::runtime_error) << name;
    // Dots inside a name are fine; the checks above concern empty names, dot names and names with
    // a slash.
    EXPECT_EQ(UserDefaults("com.vendrill.plumora", folder.path()).filePath(),
              folder.path() + "/com.vendrill.plumora.json");
}

TEST(UserDefaults, FollowsXdgConfigHome)
{
    test_support::TemporaryDirectory folder;
    ::setenv("XDG_CONFIG_HOME", folder.path().c_str(), 1);
    EXPECT_EQ(plumora::defaults::standardSettingsFolder(), folder.path() + "/plumora");
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UserDefaults, AnUnreadableFileIsSetAsideBeforeItIsReplaced)
{
    test_support::TemporaryDirectory folder;
    UserDefaults defaults("suite", folder.path());
    // The closing bracket and brace are missing, so the text does not parse.
    const std::string damaged = "{\"avatars\": [\"a\", \"b\"";
    test_support::writeFile(defaults.filePath(), damaged);

    // Reading does not move the damaged file; the set that follows does.
    EXPECT_EQ(defaults.stringList("avatars"), std::nullopt);
    defaults.set("avatars", std::vector<std::string>{"c"});
    EXPECT_EQ(test_support::readFile(defaults.filePath() + ".unreadable"), damaged);
    EXPECT_EQ(defaults.stringList("avatars"), std::vector<std::string>{"c"});

    // Valid JSON this time, but an array where an object is needed. The first aside name is taken,
    // so this content goes to the name ending in "-1".
    test_support::writeFile(defaults.filePath(), "[1]");
    defaults.set("other", 1);
    EXPECT_EQ(test_support::readFile(defaults.filePath() + ".unreadable-1"), "[1]");
    // After setting a file aside the edit starts from an empty object, so "avatars" is not carried
    // over.
    EXPECT_EQ(defaults.keys(), std::vector<std::string>{"other"});
}

// Two children and the parent each add 15 different keys to one suite at the same time. If an edit
// read the settings before it held the lock, it would write back an old object and drop keys of
// the others.
TEST(UserDefaults, WritersInSeveralProcessesLoseNoChange)
{
    test_support::TemporaryDirectory folder;
    constexpr int processes = 3;
    constexpr int keysEach = 15;
    std::vector<pid_t> children;
    for (int p = 1; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            UserDefaults defaults("shared", folder.path());
            // Leaves by _exit so that the child neither returns into the test runner nor runs the
            // destructor of its copy of the temporary folder.
            for (int k = 0; k < keysEach; ++k)
                defaults.set("p" + std::to_string(p) + "k" + std::to_string(k), k);
            ::_exit(0);
        }
        children.push_back(child);
    }
    UserDefaults defaults("shared", folder.path());
    for (int k = 0; k < keysEach; ++k)
        defaults.set("p0k" + std::to_string(k), k);
    // The children must have ended before the keys are counted.
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // 3 * 15 = 45 keys. The next check reads the last key of the last child.
    EXPECT_EQ(defaults.keys().size(), static_cast<size_t>(processes * keysEach));
    EXPECT_EQ(defaults.integer("p2k14"), 14);
}
