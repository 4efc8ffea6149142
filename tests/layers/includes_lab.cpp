// Includes a header of the lab layer; see CMakeLists.txt beside this file.
#include "lab/lab.h"

int layer_case_lab() { return 0; }
