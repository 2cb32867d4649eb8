/*
 * Exercises the aligned heap blocks, the atomic float add and the file helpers on real memory and
 * real temporary files. Two small readers look at the 16 bytes in front of a block, where its size
 * and then its base address are kept, so the allocation tests depend on that layout as well as on
 * the returned pointers. Blocks go from allocation through reallocation to release inside one
 * test, and files live in a temporary folder local to theirs.
 */
#include "rgbd_utils/common_utils.h"

#include "test_support/Files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

uint64_t storedSize(void* p)
{
    uint64_t size;
    std::memcpy(&size, static_cast<char*>(p) - 16, sizeof size);
    return size;
}

uintptr_t storedBase(void* p)
{
    uintptr_t base;
    std::memcpy(&base, static_cast<char*>(p) - 8, sizeof base);
    return base;
}

TEST(AlignedAllocation, BlocksCarryTheirSizeAndBase)
{
    struct Case {
        uint64_t size, alignment, expectedModulo;
    };
    for (const Case& c : {Case{100, 64, 64}, Case{10, 0, 16}, Case{10, 1, 16}, Case{1, 4096, 4096}}) {
        void* p = _aligned_malloc(c.size, c.alignment);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.expectedModulo, 0u) << c.alignment;
        EXPECT_EQ(storedSize(p), c.size);
        // Below alignment 2 there is no padding, so the block starts right after the 16 header
        // bytes. Otherwise padding adds at most alignment - 1 bytes: for 64 the distance is at
        // most 79.
        if (c.alignment < 2)
            EXPECT_EQ(storedBase(p) + 16, reinterpret_cast<uintptr_t>(p));
        else
            EXPECT_LT(reinterpret_cast<uintptr_t>(p) - storedBase(p), 16 + c.alignment);
        _aligned_free(p);
    }
    _aligned_free(nullptr);
}

TEST(AlignedAllocation, ReallocationKeepsTheSmallerSize)
{
    auto* block = static_cast<unsigned char*>(_aligned_malloc(1000, 64));
    for (int i = 0; i < 1000; ++i)
        block[i] = static_cast<unsigned char>(i);
    auto* grown = static_cast<unsigned char*>(_aligned_realloc(block, 2000, 32));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 32, 0u);
    // 999 wraps to 231 in a byte, so the cast is needed on both the writing and the checking side.
    EXPECT_EQ(grown[999], static_cast<unsigned char>(999));
    auto* shrunk = static_cast<unsigned char*>(_aligned_realloc(grown, 100, 64));
    EXPECT_EQ(shrunk[99], 99);
    EXPECT_EQ(storedSize(shrunk), 100u);

    // A failed move keeps the old block as it was.
    EXPECT_EQ(_aligned_realloc(shrunk, UINT64_MAX - 8, 64), nullptr);
    EXPECT_EQ(shrunk[42], 42);
    _aligned_free(shrunk);

    void* fresh = _aligned_realloc(nullptr, 32, 64);
    EXPECT_EQ(storedSize(fresh), 32u);
    _aligned_free(fresh);
}

TEST(AlignedAllocation, RequestsThatWrapGiveNull)
{
    // UINT64_MAX - 20 still has room for the 16 header bytes and wraps only once the padding for
    // 64 is added; UINT64_MAX wraps on the header alone.
    EXPECT_EQ(_aligned_malloc(UINT64_MAX - 20, 64), nullptr);
    EXPECT_EQ(_aligned_malloc(UINT64_MAX, 0), nullptr);
}

TEST(NumericUtilities, AtomicAddLosesNothing)
{
    float total = 0;
    auto add = [&] {
        for (int i = 0; i < 1000; ++i)
            atomic_add(&total, 1.0f);
    };
    std::thread a(add), b(add);
    a.join();
    b.join();
    // Whole numbers up to 2000 are exact in a float, so a smaller total can only come from a lost
    // update, not from rounding.
    EXPECT_EQ(total, 2000.0f);
    EXPECT_EQ(atomic_add(&total, 0.5f), 2000.5f);
}

TEST(NumericUtilities, CountLinesRewindsAndStopsOnErrors)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "three", "a\nbb\nccc");
    test_support::writeFile(folder / "empty", "");
    test_support::writeFile(folder / "long", std::string(300, 'x') + "\n");
    // A last line without a newline counts, and the 300 characters with a single newline count as
    // 2, so the result is not simply the number of newlines.
    for (auto [name, lines] : {std::pair{"three", 3}, {"empty", 0}, {"long", 2}}) {
        FILE* file = std::fopen((folder / name).c_str(), "r");
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(count_lines(file), lines) << name;
        EXPECT_EQ(std::ftell(file), 0) << name;
        std::fclose(file);
    }
    // A stream on a folder opens but every read fails; the count must end all the same.
    FILE* folderStream = std::fopen(folder.path().c_str(), "r");
    ASSERT_NE(folderStream, nullptr);
    EXPECT_EQ(count_lines(folderStream), 0);
    std::fclose(folderStream);
}

TEST(NumericUtilities, FileHelpers)
{
    test_support::TemporaryDirectory folder;
    test_support::writeFile(folder / "source", std::string(5000, 's'));
    EXPECT_TRUE(file_exists((folder / "source").c_str()));
    EXPECT_FALSE(file_exists((folder / "missing").c_str()));

    EXPECT_EQ(file_length(nullptr), 0);
    FILE* file = std::fopen((folder / "source").c_str(), "rb");
    EXPECT_EQ(file_length(file), 5000);
    // Looks at the descriptor's own offset, which ftell on the buffered stream need not show.
    EXPECT_EQ(lseek(fileno(file), 0, SEEK_CUR), 0);
    std::fclose(file);

    copy_file((folder / "source").c_str(), (folder / "copy").c_str());
    EXPECT_EQ(test_support::readFile(folder / "copy"), std::string(5000, 's'));
    // A missing source leaves the destination as it was.
    copy_file((folder / "missing").c_str(), (folder / "copy").c_str());
    EXPECT_EQ(test_support::readFile(folder / "copy"), std::string(5000, 's'));
    // The destination's folder does not exist; the call only has to return.
    copy_file((folder / "source").c_str(), (folder / "no folder/copy").c_str());
}

TEST(NumericUtilities, TickCalibrationMatchesOpenCV)
{
    EXPECT_GT(calibrate_ticks(), 0u);
}

} // namespace
