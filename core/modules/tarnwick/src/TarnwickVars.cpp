/*
 * Holds the one process-wide state object; its constructor and destructor stand here, where the
 * network classes are complete.
 */
#include "TarnwickVars.h"

#include "dnn/DnnInit.h"
#include "engine/DnnManager.h"
#include "resource_system/ResourceManager.h"

namespace tarnwick {

TarnwickVars::TarnwickVars() = default;

TarnwickVars::~TarnwickVars() = default;

TarnwickVars& vars()
{
    static TarnwickVars state;
    return state;
}

} // namespace tarnwick
