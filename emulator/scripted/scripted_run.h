// A scripted run on the front end: the checks of --expect-text, --fail-text, --scenario and
// --timeout ride along whatever run the front end makes (piped, on this terminal, on a pty or
// a TCP line), so that what is typed is typed and the line goes where --serial says, and the
// run still ends with the checks' verdict.
//
// The checks are written as a driver that runs the board until something holds (automation/);
// the front end runs the board itself, slice by slice, between its I/O (frontend/). The two are
// joined here, above both: the checks run on a thread of their own, and each time they would
// run the board they hand the request to the front end and wait; the front end runs its
// slices within the request (ended early by its condition), and hands control back once the
// condition holds or the time asked for has passed. Only one of the two is ever running, so
// the board is never touched by both at once.
#pragma once
#include "automation/options.h"
#include "frontend/options.h"

namespace exboard {

class Board;

// Runs the loaded board with the front end and the options' checks; returns the exit status
// of the checks' verdict (0 pass, 1 fail, 3 guest fault, the time-out status), 2 when the
// options are bad or the front end cannot start (nothing ran). Status lines go to stderr in
// a piped run (unless quiet); a failure is reported on stderr once the terminal is given back.
int run_scripted(Board& board, FrontendOptions frontend, const AutomationOptions& automation);

}  // namespace exboard
