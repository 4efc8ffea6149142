// Includes a header of the devices layer; see CMakeLists.txt beside this file.
#include "devices/pic8259.h"

int layer_case_devices() { return 0; }
