// Includes the charset module's header; see CMakeLists.txt beside this file.
#include "text/charset.h"

int layer_case_text() { return 0; }
