// Includes a header of the automation layer; see CMakeLists.txt beside this file.
#include "automation/scenario.h"

int layer_case_automation() { return 0; }
