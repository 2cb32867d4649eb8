#include "dnn/FastOps.h"

namespace vendrill {

int OLD_MODE = 1;
FastConvolution g_pfnconv = nullptr;
MatrixVector8 g_pfngemva = nullptr;
bool g_pack_flag = false;

void set_fast_ops(FastConvolution conv, MatrixVector8 gemva)
{
    // Each start-up object installs the kernels. A later one may start while networks are read on other threads,
    // so it leaves the state untouched once it holds these kernels.
    if (!conv || (OLD_MODE == 0 && g_pfnconv == conv && g_pfngemva == gemva))
        return;
    g_pfnconv = conv;
    g_pfngemva = gemva;
    OLD_MODE = 0;
}

void set_pack_mode(bool pack)
{
    g_pack_flag = pack;
}

} // namespace vendrill
