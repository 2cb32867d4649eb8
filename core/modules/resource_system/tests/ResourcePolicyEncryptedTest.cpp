#include "resource_system/ResourcePolicyEncrypted.h"
#include "resource_system/KeyMaterial.h"
#include "resource_system/ResourceManager.h"

#include "LogCapture.h"

#include "base/Base64.h"
#include "base/Gzip.h"

#include "test_support/Commands.h"
#include "test_support/Files.h"

#include <cryptopp/cryptlib.h>
#include <gmock/gmock.h>

#include <atomic>
#include <random>
#include <thread>

using namespace vendrill;
using test_support::TemporaryDirectory;
using testing::MatchesRegex;

namespace {

std::shared_ptr<ResourceManagerFilesystem> encryptedManager(const std::string& root, bool compression = true)
{
    return std::make_shared<ResourceManagerFilesystem>(
        root, std::make_unique<ResourcePolicyEncrypted>(compression, std::make_unique<ResourceEncryptor>()));
}

std::string someBytes(size_t size)
{
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(i % 3 == 0 ? random() : 'r'); // compressible, but not trivially
    return bytes;
}

std::string hex(const std::vector<unsigned char>& bytes)
{
    return base16Encode(bytes.data(), bytes.size());
}

std::string hex(const std::array<unsigned char, 16>& bytes)
{
    return base16Encode(bytes.data(), bytes.size());
}

void runOrFail(const std::vector<std::string>& command)
{
    const auto result = test_support::run(command);
    ASSERT_EQ(result.exitCode, 0) << command.front() << ": " << result.output;
}

} // namespace

TEST(StoredNames, DependOnTheSanitisedNameAlone)
{
    ResourceEncryptor encryptor;
    const std::string stored = encryptor.mangleResourceName("a/b");
    EXPECT_THAT(stored, MatchesRegex("res_[A-Za-z0-9_-]{11}=\\.bytes"));
    for (const std::string same : {"/a//b/", "a\\b", "a/b"}) {
        EXPECT_EQ(ResourceEncryptor().mangleResourceName(same), stored) << same;
        EXPECT_EQ(encryptor.encryptionKeyForResource(same), encryptor.encryptionKeyForResource("a/b"));
    }
    EXPECT_NE(encryptor.mangleResourceName("a/c"), stored);
    EXPECT_NE(encryptor.mangleResourceName("ab"), stored);

    // A fresh encryptor remembers no key, not even one for the empty name.
    std::vector<unsigned char> emptyNameKey(defaultResourceKey.begin(), defaultResourceKey.end());
    emptyNameKey.back() = 0;
    EXPECT_EQ(ResourceEncryptor().encryptionKeyForResource(""), emptyNameKey);
    EXPECT_THAT(ResourceEncryptor().mangleResourceName(""), MatchesRegex("res_[A-Za-z0-9_-]{11}=\\.bytes"));
}

TEST(StoredNames, ArePinnedForTheDefaultKeyMaterial)
{
    if (!KEY_MATERIAL_IS_DEFAULT)
        GTEST_SKIP() << "built with other key material";
    EXPECT_EQ(ResourceEncryptor().mangleResourceName("face_analysis/facenet.bin"), "res_E4vx_KglNGM=.bytes");
}

TEST(StoredNames, AnimationAndUnityVariants)
{
    AnimationResourceEncryptor animation;
    EXPECT_THAT(animation.mangleResourceName("idle/x"), MatchesRegex("res_[A-Za-z0-9_-]{22}==\\.bin"));
    EXPECT_THAT(animation.mangleResourceName("idle/anim.yml"), MatchesRegex("res_[A-Za-z0-9_-]{43}=\\.bin"));
    EXPECT_NE(animation.encryptionKeyForResource("x"), ResourceEncryptor().encryptionKeyForResource("x"));

    const UnityResourcePolicyEncrypted unity(true, std::make_unique<ResourceEncryptor>());
    ResourceEncryptor encryptor;
    EXPECT_EQ(unity.mangleName("/haircuts/short/mesh.ply"),
              "/haircuts/short/" + encryptor.mangleResourceName("/haircuts/short/mesh.ply"));
    EXPECT_EQ(unity.mangleName("/blendshapes/b.bin"),
              "/blendshapes/" + encryptor.mangleResourceName("blendshapes/b.bin"));
    EXPECT_EQ(unity.mangleName("haircuts/short/mesh.ply"), encryptor.mangleResourceName("haircuts/short/mesh.ply"));
    EXPECT_EQ(unity.mangleName("/other/x"), encryptor.mangleResourceName("/other/x"));
}

TEST(ResourceKeys, DifferFromTheBaseKeyInTheByteSumOfTheNameOnly)
{
    ResourceEncryptor encryptor;
    EXPECT_EQ(encryptor.encryptionKeyForResource("ab"), encryptor.encryptionKeyForResource("ba"));

    const std::vector<unsigned char> a = encryptor.encryptionKeyForResource("a");
    const std::vector<unsigned char> b = encryptor.encryptionKeyForResource("b");
    const std::string sanitized = "_0_a";
    unsigned char sum = 0;
    for (const char c : sanitized)
        sum = static_cast<unsigned char>(sum + c);
    std::vector<unsigned char> expected(defaultResourceKey.begin(), defaultResourceKey.end());
    expected.back() = sum;
    EXPECT_EQ(a, expected);
    expected.back() = static_cast<unsigned char>(sum + 1);
    EXPECT_EQ(b, expected);
}

TEST(ResourcePolicyEncrypted, CompressesAllButModelsAndPictures)
{
    const ResourcePolicyEncrypted policy(true, std::make_unique<ResourceEncryptor>());
    const ResourcePolicyEncrypted off(false, std::make_unique<ResourceEncryptor>());
    const std::pair<std::string, bool> cases[] = {
        {"net/model.bin", true},  {"net/model_model.pb", false}, {"tex/skin.png", false},
        {"img/photo.jpg", false}, {"tex/skin.PNG", true},        {"net/model.pb", true},
    };
    for (const auto& [name, compressed] : cases) {
        EXPECT_EQ(policy.isCompressedResource(name), compressed) << name;
        EXPECT_FALSE(off.isCompressedResource(name));
    }
}

TEST(ResourcePolicyEncrypted, StoresAndReadsBack)
{
    const TemporaryDirectory folder;
    const auto manager = encryptedManager(folder / "resources");
    const std::string bytes = someBytes(5000);
    for (const std::string name : {"net/weights.bin", "tex/skin.png"}) {
        for (const std::string& content : {bytes, std::string()}) {
            test_support::writeFile(folder / "source", content);
            manager->putResource(name, folder / "source");
            const std::string stored = manager->getResourcePath(name);
            EXPECT_THAT(stored, MatchesRegex(".*/resources/res_.*\\.bytes"));
            if (name.ends_with(".png")) {
                EXPECT_EQ(test_support::readFile(stored).size(), 16 * (content.size() / 16 + 1));
            }

            auto resource = manager->getResource(name);
            ASSERT_TRUE(resource->good()) << name;
            EXPECT_EQ(resource->getName(), name);
            EXPECT_EQ(resource->extractData(), content) << name;
        }
    }

    // With compression off the stored gzip stream shows through.
    auto raw = encryptedManager(folder / "resources", false)->getResource("net/weights.bin");
    EXPECT_EQ(raw->extractData().substr(0, 2), "\x1f\x8b");
}

TEST(ResourcePolicyEncrypted, DamagedStoredFilesFail)
{
    const TemporaryDirectory folder;
    const auto manager = encryptedManager(folder.path());
    ResourceEncryptor encryptor;
    const std::string name = "net/weights.bin";

    EXPECT_FALSE(manager->getResource(name)->good()); // missing: no error until read

    test_support::writeFile(manager->getResourcePath(name), "seventeen bytes!!");
    EXPECT_THROW(manager->getResource(name), CryptoPP::Exception);

    std::string gzip;
    ASSERT_TRUE(gzipDeflate(someBytes(3000), gzip));
    encryptor.encryptResource(name, manager->getResourcePath(name), gzip.substr(0, gzip.size() - 10));
    const LogCapture log;
    auto truncated = manager->getResource(name);
    EXPECT_FALSE(truncated->good());
    EXPECT_THAT(log.text(), testing::HasSubstr("Could not unzip the resource"));

    EXPECT_ANY_THROW(encryptor.encryptResource(name, folder / "no/folder/file", std::vector<char>{'x'}));
}

TEST(ResourcePolicyEncrypted, OpensslAndGzipReadOurResourcesAndWeReadTheirs)
{
    const TemporaryDirectory folder;
    const auto manager = encryptedManager(folder / "resources");
    ResourceEncryptor encryptor;
    const std::string plain = someBytes(20000);
    test_support::writeFile(folder / "plain", plain);

    for (const std::string name : {"net/weights.bin", "tex/skin.png"}) {
        const bool compressed = name.ends_with(".bin");
        const std::string key = hex(encryptor.encryptionKeyForResource(name));
        const std::string iv = hex(defaultResourceIv);

        manager->putResource(name, folder / "plain");
        const std::string ours = folder / "ours";
        runOrFail({"openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", iv, "-in", manager->getResourcePath(name),
                   "-out", compressed ? ours + ".gz" : ours});
        if (compressed)
            runOrFail({"gzip", "--decompress", "--force", ours + ".gz"});
        EXPECT_EQ(test_support::readFile(ours), plain) << name;

        std::string input = folder / "plain";
        if (compressed) {
            runOrFail({"gzip", "--keep", "--force", "--best", folder / "plain"});
            input += ".gz";
        }
        runOrFail({"openssl", "enc", "-e", "-aes-256-cbc", "-K", key, "-iv", iv, "-in", input, "-out",
                   manager->getResourcePath(name)});
        EXPECT_EQ(manager->getResource(name)->extractData(), plain) << name;
    }
}

TEST(ResourcePolicyEncrypted, TheLibraryManagerIsInstalledOverItsFolder)
{
    const TemporaryDirectory folder;
    test_support::writeFile(folder / "source", "template");
    const std::shared_ptr<ResourceManager> manager = initializeResources(folder.path());
    EXPECT_EQ(ResourceManager::getInstance(), manager);
    manager->putResource("templates/head.ply", folder / "source");
    EXPECT_EQ(ResourceManager::getInstance()->getResource("templates/head.ply")->extractData(), "template");
    ResourceManager::cleanResourceManager(manager.get());
    EXPECT_NE(ResourceManager::getInstance(), manager);
}

TEST(ResourcePolicyEncrypted, ManyThreadsReadThroughOnePolicy)
{
    const TemporaryDirectory folder;
    const auto manager = encryptedManager(folder.path());
    const std::vector<std::string> names = {"a/one.bin", "b/two.png", "c/three.bin", "d/four_model.pb"};
    for (const std::string& name : names) {
        test_support::writeFile(folder / "source", name + someBytes(500));
        manager->putResource(name, folder / "source");
    }

    std::atomic<int> wrong = 0;
    std::vector<std::jthread> readers;
    for (int thread = 0; thread < 6; ++thread)
        readers.emplace_back([&, thread] {
            for (int read = 0; read < 40; ++read) {
                const std::string& name = names[static_cast<size_t>(thread + read) % names.size()];
                try {
                    if (manager->getResource(name)->extractData() != name + someBytes(500))
                        ++wrong;
                } catch (const std::exception&) {
                    ++wrong; // a key derived for another name fails the padding
                }
            }
        });
    readers.clear();
    EXPECT_EQ(wrong, 0);
}
