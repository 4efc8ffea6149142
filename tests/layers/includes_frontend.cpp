// Includes a header of the frontend layer; see CMakeLists.txt beside this file.
#include "frontend/terminal.h"

int layer_case_frontend() { return 0; }
