/*
 * Checks that an avatar's texture is resampled into the UV layout of a client template, which the
 * test first saves as a PLY file among the resources. Both meshes come from one helper and share
 * their geometry, so only the layout differs. The ramp stores the column number in its blue
 * channel, which lets an output texel show where it was sampled.
 */
#include "core/Mesh.h"
#include "io/ModelFormats.h"
#include "resource_system/InstalledResources.h"
#include "test_support/Files.h"
#include "texture_tools/ClientTextureTransfer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

constexpr int side = 32;

/// A unit square standing upright (y up, so that the tilted template lies high and nothing fades).
vendrill::Mesh square(bool turned)
{
    vendrill::Mesh mesh;
    mesh.vertices = {{0, 0.2f, 0}, {1, 0.2f, 0}, {1, 1.2f, 0}, {0, 1.2f, 0}};
    mesh.faces = {{0, 1, 2}, {0, 2, 3}};
    // Turning shifts the UV corners by one vertex: vertex 1 sits at (1, 0) in the avatar and at
    // (0, 0) in the client.
    const std::vector<cv::Point2d> corners = turned ? std::vector<cv::Point2d>{{0, 1}, {0, 0}, {1, 0}, {1, 1}}
                                                    : std::vector<cv::Point2d>{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& face : mesh.faces)
        mesh.parametrization.uvMapping.push_back({corners[face[0]], corners[face[1]], corners[face[2]]});
    return mesh;
}

TEST(ClientTextureTransfer, CarriesTexturesIntoTheClientLayout)
{
    test_support::TemporaryDirectory resources;
    std::filesystem::create_directories(resources / "client");
    const vendrill::Mesh client = square(true);
    ASSERT_TRUE(quillet::saveModel(resources / "client/template_transfer_texture.ply", &client.vertices, nullptr,
                                   &client.faces, &client.parametrization.uvMapping, "", nullptr, nullptr, nullptr,
                                   vendrill::PhysicalUnits::meters, false));

    vendrill::Mesh avatar = square(false);
    for (auto& corners : avatar.parametrization.uvMapping)
        for (auto& p : corners)
            p *= side;
    cv::Mat ramp(side, side, CV_8UC3);
    // At x = 31 blue reaches 248 and red falls to 76, so no channel saturates.
    for (int x = 0; x < side; ++x)
        ramp.col(x).setTo(cv::Scalar(8 * x, 100, 200 - 4 * x));
    std::vector<cv::Mat> outputs = {cv::Mat(side, side, CV_8UC3, cv::Scalar(1, 1, 1))};
    {
        const vendrill::InstalledResources served(resources.path());
        transferTextureForTolvik(avatar, {ramp}, outputs, "client");
    }

    // The client layout turns the square: its column x is the avatar's row, its row the avatar's column reversed.
    for (int y = 2; y < side - 2; ++y) {
        // Row 2 expects column 29, blue 232; the tolerance of 2 stays below the step of 8 between
        // columns.
        const int avatarColumn = side - 1 - y;
        EXPECT_NEAR(outputs[0].at<cv::Vec3b>(y, 16)[0], 8 * avatarColumn, 2.0) << y;
    }

    std::vector<cv::Mat> wrongSize = {cv::Mat(side, side / 2, CV_8UC3)};
    std::vector<cv::Mat> none;
    // With no outputs the call must not throw, although no folder "missing" was created.
    EXPECT_NO_THROW(transferTextureForTolvik(avatar, {}, none, "missing"));
    EXPECT_ANY_THROW(transferTextureForTolvik(avatar, {ramp, ramp}, wrongSize, "client"));
}

} // namespace
