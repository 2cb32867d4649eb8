#pragma once

#include "rgbd_utils/taskmgr.h"

namespace vendrill {

/// Start-up of the networks: on a processor with AVX it starts the task pool and installs the fast kernels for good.
/// Destruction stops this object's use of the pool and leaves the kernels installed. Create it before reading any
/// network; several may live at once.
class DnnInit {
public:
    /// `flag` gives the calling thread flush-to-zero arithmetic until destruction.
    explicit DnnInit(bool flag);
    ~DnnInit();
    DnnInit(const DnnInit&) = delete;
    DnnInit& operator=(const DnnInit&) = delete;

private:
    rgbd_utils_init guard;
};

} // namespace vendrill
