// Compiled with the store's library as its users get it, this include must not resolve: the
// store's users see memory_store.h alone. (Kept outside src/, where a quoted include would find
// the header beside the file.)
#include "store/internal/term_index.h"
