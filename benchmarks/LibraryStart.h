#pragma once
// What the library's start sets up before its networks run, for the benchmarks that run them without the library.

#include "dnn/DnnInit.h"
#include "resource_system/ResourceManager.h"
#include "resource_system/ResourcePolicyEncrypted.h"
#include "rgbd_utils/SingleThread.h"

#include <test_support/Files.h>

#include <memory>

/// The fast kernels, OpenCV's loops on our pool (so that one-thread scopes hold for them too), and the built
/// resources as the resource store.
struct LibraryStart {
    LibraryStart() { vendrill::installParallelBackend(); }
    vendrill::DnnInit init{false};
    std::shared_ptr<vendrill::ResourceManager> manager =
        vendrill::initializeResources(test_support::buildPath("share/plumora/tarnwick_resources"));
};
