// exboard's exit statuses, shared by every kind of run: a plain run ends with the program's
// own status, the others say why it did not get there.
#pragma once

namespace exboard {

constexpr int EXIT_PASS = 0;          // pass (or the program's own status 0)
constexpr int EXIT_FAIL = 1;          // an expectation failed, a forbidden text came ...
constexpr int EXIT_USAGE = 2;         // usage or configuration error (nothing ran); a file not written
constexpr int EXIT_GUEST_FAULT = 3;   // the program faulted
constexpr int EXIT_TIMEOUT = 42;      // the default time-out status; a piped run left waiting

}  // namespace exboard
