// Which runs each command-line option is for, declared where the option is defined: a
// session on a terminal (S), a piped run (P), scripted checks on either (C), grading several
// programs (G). The help's line under the option ("Interactive only.", "Not when grading.")
// is made from the same declaration, and grading refuses the options not for it by it.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace CLI {
class Option;
}

namespace exboard {

enum RunKind : unsigned {
    RUN_SESSION = 1,
    RUN_PIPED = 2,
    RUN_CHECKS = 4,
    RUN_GRADING = 8,
    RUN_SINGLE = RUN_SESSION | RUN_PIPED | RUN_CHECKS,   // one program, any way it is run
    RUN_ANY = RUN_SINGLE | RUN_GRADING,
};

class OptionRuns {
public:
    // `option` is for `runs` (RunKind bits). Its description gains the help's line saying so:
    // `wording` when given, else the usual words for those runs (none for RUN_ANY). Throws
    // std::logic_error for a set of runs with no usual words and no wording.
    CLI::Option* declare(CLI::Option* option, unsigned runs, const std::string& wording = "");
    // `option` only qualifies `companions` (declared before it) and is for the runs they are
    // for. Its description gains "With --gdb or -s.", unless its needs() already say so.
    CLI::Option* goes_with(CLI::Option* option, const std::vector<const CLI::Option*>& companions);

    bool declared(const CLI::Option* option) const { return runs_.count(option) > 0; }
    // The runs `option` is for; 0 when it was never declared.
    unsigned runs(const CLI::Option* option) const;
    // What goes_with() gave for `option`; empty for an option of its own.
    std::vector<const CLI::Option*> companions(const CLI::Option* option) const;

    // "--trace-file": the option as messages name it (its first long name, else its short one).
    static std::string called(const CLI::Option& option);

private:
    std::map<const CLI::Option*, unsigned> runs_;
    std::map<const CLI::Option*, std::vector<const CLI::Option*>> companions_;
};

}  // namespace exboard
