#include "lib/app_main.h"

int main() { tolvy::run_app(); }
