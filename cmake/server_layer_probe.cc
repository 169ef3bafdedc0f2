// Compiled with one of the server's layers as its users get it, the header named by
// TOLVY_PROBE_HEADER (one of a higher layer) must not resolve: the server's layers see only the
// layers below them. (Kept outside server/, where a quoted include would find the header beside
// the file.)
#include TOLVY_PROBE_HEADER
