#include "dnn/DnnInit.h"

#include <gtest/gtest.h>

namespace {

/// The networks run as the library runs them: on the fast kernels, installed before anything is read.
class FastKernels : public testing::Environment {
public:
    void SetUp() override { init_ = std::make_unique<vendrill::DnnInit>(false); }
    void TearDown() override { init_.reset(); }

private:
    std::unique_ptr<vendrill::DnnInit> init_;
};

const auto* const environment = testing::AddGlobalTestEnvironment(new FastKernels);

} // namespace
