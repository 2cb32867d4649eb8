#include "resources/ResourceFolder.h"

#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"

#include <gtest/gtest.h>
#include <test_support/Files.h>

#include <filesystem>

namespace vendrill::resources {
namespace {

TEST(ResourceFolder, storesEncipheredUnderTheNamesTheLibraryReads)
{
    test_support::TemporaryDirectory plain, stored;
    std::filesystem::create_directories(plain / "face_analysis/network");
    test_support::writeFile(plain / "face_analysis/network/model.bin", std::string("\0\1weights\xff", 10));
    test_support::writeFile(plain / "shape.csv", "1 2\n3 4\n");
    EXPECT_EQ(listResourceNames(plain.path()),
              (std::vector<std::string>{"face_analysis/network/model.bin", "shape.csv"}));

    storeResources(plain.path(), stored.path());
    EXPECT_FALSE(std::filesystem::exists(stored / "shape.csv")) << "no plain name is left in the folder";
    const auto manager = initializeResources(stored.path());
    EXPECT_EQ(ResourceManager::getInstance()->getResource("face_analysis/network/model.bin")->extractData(),
              std::string("\0\1weights\xff", 10));
    EXPECT_EQ(ResourceManager::getInstance()->getResource("shape.csv")->extractData(), "1 2\n3 4\n");
    const std::string storedPath = manager->getResourcePath("shape.csv");
    ResourceManager::cleanResourceManager(manager.get());

    // Storing again gives the same bytes.
    const std::string first = test_support::readFile(storedPath);
    EXPECT_NE(first, "1 2\n3 4\n");
    storeResources(plain.path(), stored.path());
    EXPECT_EQ(test_support::readFile(storedPath), first);
}

TEST(ResourceFolder, failsWhenTheFolderCannotBeWritten)
{
    test_support::TemporaryDirectory plain, stored;
    test_support::writeFile(plain / "shape.csv", "1 2\n");
    test_support::writeFile(stored / "file", "not a folder");
    EXPECT_ANY_THROW(storeResources(plain.path(), stored / "file"));
    EXPECT_ANY_THROW(storeResources(plain / "missing", stored.path()));
}

} // namespace
} // namespace vendrill::resources
