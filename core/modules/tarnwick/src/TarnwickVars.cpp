#include "TarnwickVars.h"

namespace tarnwick {

TarnwickVars& vars()
{
    static TarnwickVars state;
    return state;
}

} // namespace tarnwick
