// The host interface as the gateway sees it: Octave's own mex.h in the Octave
// build, our declarations of the MATLAB interface (32-bit dimensions)
// otherwise. Only src/gateway includes this.
#ifndef TARVEX_HOST_H
#define TARVEX_HOST_H

#ifdef TARVEX_OCTAVE
#include <mex.h>
#else
#include "mex_api.h"
#endif

#include "../engine/portability.h"

#define TARVEX_EXPORT extern "C" TARVEX_EXPORT_SYMBOL

#endif
