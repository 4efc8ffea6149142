// Includes a header of the board layer; see CMakeLists.txt beside this file.
#include "board/board.h"

int layer_case_board() { return 0; }
