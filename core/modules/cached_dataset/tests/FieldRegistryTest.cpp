/*
 * Checks how dataset fields claim their place in a registry, which is a list of slot lists.
 * Registering with false as the last argument appends a list and stores its index and mask bit in
 * the field type's statics; with true it goes back to the list already claimed. The first test
 * takes two probe types through both modes on one registry, so its steps build on each other. The
 * second reads the statics that constructing a `CachedDataset` leaves behind.
 */
#include "cached_dataset/CachedDataset.h"

#include "test_support/Files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::HasSubstr;
using testing::ThrowsMessage;

// Fields of this test alone, so that their statics start unregistered.
struct ProbeFrames : Field<int, ProbeFrames, 1> {};
struct ProbeGlobal : Field<int, ProbeGlobal, 0> {};

TEST(FieldRegistry, AppendsEachFieldWithItsBitAndResizesOnlyPerFrameLists)
{
    EXPECT_EQ(ProbeFrames::registerIndex, -1);
    EXPECT_EQ(ProbeFrames::bit, 0u) << "a mask selects no field before registration";
    EXPECT_EQ(ProbeFrames::instancesPerFrame, -1);

    FieldRegistry fields;
    // The index is still -1 and the registry is empty. A signed -1 < 0 would pass, so the check
    // has to compare unsigned, where -1 becomes the largest value.
    EXPECT_THAT([&] { ProbeFrames::registerField(fields, 3, true); },
                ThrowsMessage<vendrill::CheckFailure>(HasSubstr("Check failed: registerIndex < fields.size()")));

    // Five empty lists make the next index 5, so the bits become 1 << 5 = 0x20 and 1 << 6 = 0x40.
    fields.resize(5);
    ProbeFrames::registerField(fields, 10, false);
    ProbeGlobal::registerField(fields, 10, false);
    EXPECT_EQ(ProbeFrames::registerIndex, 5);
    EXPECT_EQ(ProbeFrames::bit, 0x20u);
    EXPECT_EQ(ProbeFrames::instancesPerFrame, 1);
    EXPECT_EQ(ProbeGlobal::registerIndex, 6);
    EXPECT_EQ(ProbeGlobal::bit, 0x40u);
    EXPECT_EQ(ProbeGlobal::instancesPerFrame, 0);
    ASSERT_EQ(fields.size(), 7u);
    EXPECT_EQ(fields[5].size(), 10u);
    EXPECT_EQ(fields[6].size(), 1u);

    fields[5][1] = cv::makePtr<ProbeFrames>();
    ProbeFrames::registerField(fields, 12, true);
    ProbeGlobal::registerField(fields, 12, true);
    EXPECT_EQ(fields[5].size(), 12u);
    EXPECT_FALSE(fields[5][1].empty()) << "a loaded slot keeps its value";
    EXPECT_TRUE(fields[5][11].empty());
    EXPECT_EQ(fields[6].size(), 1u);
    // Shrinking to one frame drops slot 1 together with the value loaded there.
    ProbeFrames::registerField(fields, 1, true);
    EXPECT_EQ(fields[5].size(), 1u);

    // A mask has 32 bits: the 33rd field has no place. Its index is taken before the check, nothing else is.
    fields.resize(32);
    EXPECT_THAT([&] { ProbeGlobal::registerField(fields, 1, false); },
                ThrowsMessage<vendrill::CheckFailure>(
                    HasSubstr("Check failed: Field::registerIndex < sizeof(unsigned int) * bitsInByte")));
    EXPECT_EQ(ProbeGlobal::registerIndex, 32);
    EXPECT_EQ(ProbeGlobal::bit, 0x40u);
    EXPECT_EQ(fields.size(), 32u);
}

TEST(FieldRegistry, ADatasetRegistersTheFieldsInTheTablesOrder)
{
    const test_support::TemporaryDirectory folder;
    const CachedDataset dataset(folder.path(), 10);
    EXPECT_EQ(field::Path::registerIndex, 0);
    EXPECT_EQ(field::Path::bit, 0x1u);
    EXPECT_EQ(field::BgrImage::registerIndex, 4);
    EXPECT_EQ(field::BgrImage::bit, 0x10u);
    EXPECT_EQ(field::Pose_model2firstBgr::registerIndex, 24);
    EXPECT_EQ(field::Pose_model2firstBgr::bit, 0x1000000u);
    EXPECT_EQ(field::OnlineFace::instancesPerFrame, 0);
    EXPECT_EQ(field::BgrImage::instancesPerFrame, 1);
}

} // namespace
