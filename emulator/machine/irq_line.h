// An interrupt request line: a device drives a level, the receiver finds the edges.
#pragma once
#include <functional>

namespace exboard {
using IrqLine = std::function<void(bool level)>;
}
