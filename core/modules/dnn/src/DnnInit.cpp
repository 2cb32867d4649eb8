#include "dnn/DnnInit.h"

#include "base/Check.h"
#include "dnn/FastOps.h"
#include "rgbd_utils/gemva.h"

#include <opencv2/core/utility.hpp>

namespace vendrill {

DnnInit::DnnInit(bool flag)
{
    if (!cv::checkHardwareSupport(CV_CPU_AVX)) {
        LOG(INFO) << "AVX support disabled, set_fast_ops disabled";
        return;
    }
    try {
        guard.init(flag);
        set_fast_ops(fast_conv, gemva);
    } catch (...) {
        guard.deinit();
        throw;
    }
    LOG(INFO) << "AVX support enabled, set_fast_ops enabled";
}

DnnInit::~DnnInit()
{
    // The pool counts its users, so another start-up object keeps it running.
    guard.deinit();
}

} // namespace vendrill
