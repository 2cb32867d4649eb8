/*
 * Gives each test built on it a temporary root with a documents folder and a settings store, and
 * points the process-wide environment, model folder name and storage there.
 */
#pragma once

#include "defaults/UserDefaults.h"
#include "kit/AvatarModel.h"
#include "kit/Storage.h"

#include <test_support/Files.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

/// A fresh documents folder and settings store for each test.
class KitTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(documents());
        setenv("XDG_DOCUMENTS_DIR", documents().c_str(), 1);
        // A test may rename this folder for the whole process, so the name is set again each time.
        plumora::kit::setModelFolderName("models");
        plumora::kit::Storage::setUserDefaults(
            std::make_shared<plumora::defaults::UserDefaults>("standard", settings()));
    }

    std::string documents() const { return root_ / "Documents"; }
    std::string settings() const { return root_ / "settings"; }
    std::string modelFolder() const { return documents() + "/models"; }

    test_support::TemporaryDirectory root_;
};
