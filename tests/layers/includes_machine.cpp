// Includes a header of the lowest layer; see CMakeLists.txt beside this file.
#include "machine/vtime.h"

int layer_case_machine() { return 0; }
