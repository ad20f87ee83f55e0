// The version of Tarvex: the one place it is written. The modules return it
// for Tarvex('version'), and the build reads it from here for the packages.
#ifndef TARVEX_VERSION_H
#define TARVEX_VERSION_H

#define TARVEX_VERSION "1.0.0"

#endif
