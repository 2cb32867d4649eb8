#include "resource_system/EncryptionKey.h"
#include "resource_system/KeyMaterial.h"

#include "LogCapture.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>

#include <numeric>

using namespace vendrill;
using tarnwick::EncryptionKeyContext;
using test_support::TemporaryDirectory;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

std::vector<unsigned char> keyBytes(const EncryptionKey& key)
{
    return {key.getKey(), key.getKey() + EncryptionKey::keySize};
}

std::vector<unsigned char> ivBytes(const EncryptionKey& key)
{
    return {key.getIv(), key.getIv() + EncryptionKey::ivSize};
}

class EncryptionKeys : public testing::Test {
protected:
    void TearDown() override { manager.resetToDefault(); }

    EncryptionKeyManager& manager = EncryptionKeyManager::getInstance();
    const std::array<unsigned char, 32> key = {1, 2, 3};
    const std::array<unsigned char, 16> iv = {4, 5, 6};
};

} // namespace

TEST_F(EncryptionKeys, StartsAtTheDefaultAndComesBackToIt)
{
    EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(defaultSslKey));
    EXPECT_THAT(ivBytes(manager.getKey()), ElementsAreArray(defaultSslIv));

    const EncryptionKey& current = manager.getKey();
    manager.setKey(key.data(), iv.data());
    EXPECT_THAT(keyBytes(current), ElementsAreArray(key));
    EXPECT_THAT(ivBytes(manager.currentKey()), ElementsAreArray(iv));
    manager.resetToDefault();
    EXPECT_THAT(keyBytes(current), ElementsAreArray(defaultSslKey));
}

TEST_F(EncryptionKeys, AContextSetsTheKeyForItsScopeAndEndsAtTheDefault)
{
    {
        const EncryptionKeyContext context(key.data(), iv.data());
        EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(key));
    }
    EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(defaultSslKey));

    manager.setKey(key.data(), iv.data());
    {
        const EncryptionKeyContext context(nullptr, iv.data());
        EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(key));
    }
    EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(defaultSslKey));
}

TEST_F(EncryptionKeys, ASecretFileGivesTheBytesAtTheTablesPositions)
{
    const TemporaryDirectory folder;
    std::string counting(300, '\0');
    std::iota(counting.begin(), counting.begin() + 256, '\0');
    test_support::writeFile(folder / "secret", counting);

    EncryptionKeyContext context(nullptr, nullptr);
    context.takeKeyFromSecretFile(folder / "secret");
    EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(keyMask));
    EXPECT_THAT(ivBytes(manager.getKey()), ElementsAreArray(ivMask));
}

TEST_F(EncryptionKeys, AFileThatGivesNoKeyKeepsTheCurrentOne)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "short", std::string(255, 'k'));
    manager.setKey(key.data(), iv.data());
    EncryptionKeyContext context(nullptr, nullptr);

    const LogCapture log;
    context.takeKeyFromSecretFile("");
    context.takeKeyFromSecretFile(folder / "missing");
    EXPECT_THAT(log.text(), HasSubstr("Can't read file: " + folder / "missing"));
    context.takeKeyFromSecretFile(folder / "short");
    EXPECT_THAT(log.text(), HasSubstr("fewer than 256 bytes: " + folder / "short"));
    context.takeKeyFromSecretFile(folder.path());
    EXPECT_THAT(keyBytes(manager.getKey()), ElementsAreArray(key));
    EXPECT_THAT(ivBytes(manager.getKey()), ElementsAreArray(iv));
}
