/*
 * Runs one write, read and remove cycle against a temporary fallback folder, first without a Qt
 * application object and then with one, and checks that unsuitable names are refused. The second
 * run accepts either store, depending on whether a keyring answers on the machine.
 */
#include "keychain/Keychain.h"

#include <test_support/Files.h>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace plumora::keychain {
namespace {

mode_t permissions(const std::string& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 0777;
}

void expectRoundTrip(Keychain& keychain, const std::string& folder)
{
    // The length is 6 + 1 + 6 + 1 = 14. Without it the string would end at the NUL, after
    // "binary".
    const std::string secret("binary\0secret\xFF", 14);
    EXPECT_EQ(keychain.read("credential"), std::nullopt);
    keychain.write("credential", secret);
    EXPECT_EQ(keychain.read("credential"), secret);
    // A second object reads the secret back, so it must come from a store and not from the first
    // object's memory.
    EXPECT_EQ(Keychain("plumora-test", folder).read("credential"), secret);
    if (!keychain.usesKeyring()) {
        EXPECT_EQ(permissions(folder + "/plumora-test/credential"), 0600u);
        EXPECT_EQ(permissions(folder + "/plumora-test"), 0700u);
    }
    keychain.remove("credential");
    EXPECT_EQ(keychain.read("credential"), std::nullopt);
    // Removing again must not throw, although both stores are now empty.
    keychain.remove("credential");
}

TEST(KeychainTest, KeepsSecretsOwnerOnlyAndForgetsRemovedOnes)
{
    const test_support::TemporaryDirectory folder;
    {
        Keychain withoutApplication("plumora-test", folder.path());
        expectRoundTrip(withoutApplication, folder.path());
    }
    // Qt keeps references to these arguments, so they have to outlive the application object.
    int argc = 1;
    char name[] = "keychain_tests";
    char* argv[] = {name, nullptr};
    const QCoreApplication application(argc, argv);
    Keychain keychain("plumora-test", folder.path());
    expectRoundTrip(keychain, folder.path());
}

TEST(KeychainTest, RefusesNamesThatAreNotPlainFileNames)
{
    const test_support::TemporaryDirectory folder;
    EXPECT_THROW(Keychain("../elsewhere", folder.path()), std::runtime_error);
    Keychain keychain("plumora-test", folder.path());
    // The keys cover the separate reasons for refusal: empty, a dot name, and a slash.
    for (const std::string key : {"", "..", "a/b", "../../outside"})
        EXPECT_THROW(keychain.write(key, "x"), std::runtime_error) << key;
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/outside"));
}

} // namespace
} // namespace plumora::keychain
