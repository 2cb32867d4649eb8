/* Hosts written in C include the public header too. */
#include "tarnwick/facial_capture.h"
#include "tarnwick/tarnwick.h"
#include "tarnwick/tarnwick.h"

bool hostAsksWhetherSupported(void)
{
    return isHardwareSupported();
}
