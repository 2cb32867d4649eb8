/*
 * Gives each test its own directory tree by pointing the XDG variables and the kit's storage into
 * a temporary folder, then empties the settings suite that tests in one process share. A derived
 * fixture with its own SetUp must call this one first, before it touches settings or storage.
 */
#pragma once

#include "defaults/UserDefaults.h"
#include "kit/AvatarModel.h"
#include "kit/Storage.h"
#include "settings/SettingsManager.h"

#include <test_support/Files.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

/// Fresh documents, settings and data folders, and an empty shared suite, for each test.
class LibraryTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_ / "Documents");
        // The final 1 overwrites an existing value, so the folders of the previous test or of the
        // user's session are not used.
        setenv("XDG_DOCUMENTS_DIR", (root_ / "Documents").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        plumora::kit::setModelFolderName("models");
        plumora::kit::Storage::setUserDefaults(
            std::make_shared<plumora::defaults::UserDefaults>("standard", root_ / "kit settings"));
        auto& suite = plumora::SettingsManager::sharedDefaults();
        for (const std::string& key : suite.keys())
            suite.remove(key);
    }

    std::shared_ptr<plumora::kit::AvatarModel> avatar(const std::string& code, const char* pipeline = "head_1.2",
                                                      const char* subtype = "base/mobile") const
    {
        auto model = std::make_shared<plumora::kit::AvatarModel>(std::make_shared<plumora::kit::ResponseAvatarModel>(
            code, std::nullopt, "Default", "{}", std::nullopt, pipeline, subtype));
        // The folder is made here so that a test can put files into it directly.
        std::filesystem::create_directories(model->folder->generateURL());
        return model;
    }

    test_support::TemporaryDirectory root_;
};
