// The main function of every test program that can reach OpenCV: its parallel loops run on our task pool, as they do
// in the library's users.

#include "rgbd_utils/SingleThread.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    vendrill::installParallelBackend();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
