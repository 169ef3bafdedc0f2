// Compiled with one subsystem's libraries, this include must not resolve: the subsystems sit
// below lib and do not see its headers. (Kept outside src/, where a quoted include would find
// src/lib/ beside the file.)
#include "lib/app.h"
