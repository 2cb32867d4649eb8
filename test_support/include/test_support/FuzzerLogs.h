#pragma once
// For a fuzz target, included once: the code under it logs why it refuses each input, which while fuzzing is only
// noise, so from the start only fatal lines are kept. Its users bring glog.

#include <glog/logging.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FLAGS_minloglevel = google::GLOG_FATAL;
    return 0;
}
