/*
 * Records which runs command-line options are for and writes the same fact into their help text.
 * declare() handles an option that stands by itself; goes_with() handles one that takes its runs
 * from other options, so those have to be declared before it. Misuse throws std::logic_error
 * before anything is recorded. Both return the option they were given, so a definition can be
 * wrapped in the call.
 */
#include "cli/option_runs.h"

#include <CLI/CLI.hpp>

#include <stdexcept>

namespace exboard {

namespace {

// The usual words for the runs an option is for, as the help's introduction names them.
const char* usual_words(unsigned runs) {
    // An empty string means the help needs no line; null means there are no usual words, and
    // declare() then insists on a wording.
    switch (runs) {
        case RUN_ANY: return "";
        case RUN_SESSION: return "Interactive only.";
        case RUN_PIPED: return "Piped runs only.";
        case RUN_GRADING: return "Grading only.";
        case RUN_CHECKS | RUN_GRADING: return "Scripted runs and grading.";
        case RUN_SINGLE: return "Not when grading.";
        default: return nullptr;
    }
}

void add_line(CLI::Option* option, const std::string& line) {
    if (line.empty()) return;
    const std::string& was = option->get_description();
    option->description(was.empty() ? line : was + "\n" + line);
}

}  // namespace

std::string OptionRuns::called(const CLI::Option& option) {
    if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
    if (!option.get_snames().empty()) return "-" + option.get_snames().front();
    return option.get_name();
}

CLI::Option* OptionRuns::declare(CLI::Option* option, unsigned runs, const std::string& wording) {
    // Zero is refused because runs() returns 0 for an option never declared.
    if (runs == 0 || (runs & ~unsigned(RUN_ANY)) != 0)
        throw std::logic_error(called(*option) + ": not a set of runs: " + std::to_string(runs));
    const char* usual = usual_words(runs);
    if (wording.empty() && !usual)
        throw std::logic_error(called(*option) + ": these runs need their own wording in the help");
    runs_[option] = runs;
    add_line(option, wording.empty() ? usual : wording);
    return option;
}

CLI::Option* OptionRuns::goes_with(CLI::Option* option, const std::vector<const CLI::Option*>& companions) {
    if (companions.empty()) throw std::logic_error(called(*option) + ": goes with no option");
    unsigned runs = 0;
    std::string names;
    bool all_needed = true;
    for (const CLI::Option* c : companions) {
        if (!declared(c)) throw std::logic_error(called(*option) + " goes with " + called(*c) + ", not declared yet");
        // The union of the companions' runs: companions for 1 and 2 make this option one for 3.
        runs |= runs_.at(c);
        names += (names.empty() ? "" : " or ") + called(*c);
        // One companion missing from needs() is enough for the help line to be added. The set
        // holds non-const pointers, hence the cast.
        all_needed = all_needed && option->get_needs().count(const_cast<CLI::Option*>(c)) > 0;
    }
    runs_[option] = runs;
    companions_[option] = companions;
    if (!all_needed) add_line(option, "With " + names + ".");
    return option;
}

unsigned OptionRuns::runs(const CLI::Option* option) const {
    const auto at = runs_.find(option);
    return at == runs_.end() ? 0 : at->second;
}

std::vector<const CLI::Option*> OptionRuns::companions(const CLI::Option* option) const {
    const auto at = companions_.find(option);
    return at == companions_.end() ? std::vector<const CLI::Option*>{} : at->second;
}

}  // namespace exboard
