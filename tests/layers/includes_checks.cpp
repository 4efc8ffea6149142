// Includes a header of the checks layer; see CMakeLists.txt beside this file.
#include "checks/checks.h"

int layer_case_checks() { return 0; }
