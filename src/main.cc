#include "lib/run_app.h"

int main() { tolvy::run_app(); }
