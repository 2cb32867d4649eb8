#include "dnn/FastOps.h"

namespace vendrill {

int OLD_MODE = 1;
FastConvolution g_pfnconv = nullptr;
MatrixVector8 g_pfngemva = nullptr;
bool g_pack_flag = false;

void set_fast_ops(FastConvolution conv, MatrixVector8 gemva)
{
    if (!conv)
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
