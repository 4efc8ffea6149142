#include "automation/grading.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "machine/duration.h"
#include "automation/artifacts.h"
#include "automation/grading_process.h"
#include "automation/output_file.h"
#include "automation/target.h"
#include "automation/text.h"
#include "board/board.h"
#include "board/replay_file.h"
#include "machine/hex.h"

namespace exboard {

RunPlan plan_run(const AutomationOptions& o, const TimeConfig& tc, unsigned boards) {
    RunPlan plan;
    try {
        plan.timeout = parse_duration(o.timeout.empty() ? DEFAULT_TIMEOUT : o.timeout, tc, BareNumber::Milliseconds);
    } catch (const DurationError& e) {
        throw std::invalid_argument(std::string("--timeout: ") + e.what());
    }
    try {
        for (const auto& t : o.expect_text) {
            if (t.empty()) throw std::invalid_argument("--expect-text: an empty text cannot be looked for");
            plan.texts.expect(t, utf8_to_euckr(t));
        }
        for (const auto& t : o.fail_text) {
            if (t.empty()) throw std::invalid_argument("--fail-text: an empty text cannot be looked for");
            plan.texts.forbid(t, utf8_to_euckr(t));
        }
    } catch (const TextError& e) {
        throw std::invalid_argument(std::string("--expect-text/--fail-text: ") + e.what());
    }
    if (!o.scenario.empty()) {
        try {
            plan.scenario = std::make_shared<const Scenario>(load_scenario(o.scenario, tc));
        } catch (const ScenarioError& e) {
            throw std::invalid_argument(e.what());
        }
        for (const Step& step : plan.scenario->steps)
            if (step.board > boards)
                throw std::invalid_argument(plan.scenario->file + ":" + std::to_string(step.line) +
                                            ": the step is about board " + std::to_string(step.board) +
                                            ", and this run has " +
                                            (boards == 1 ? std::string("one board (--board2 gives it a second)")
                                                         : std::to_string(boards) + " boards"));
    }
    return plan;
}

namespace {

// The board's reports a program's grade shows, at most.
constexpr std::size_t REPORTS_IN_A_GRADE = 20;

const char* verdict_name(Verdict v) {
    switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::Fault: return "fault";
    case Verdict::Timeout: return "time-out";
    case Verdict::Interrupted: return "interrupted";
    }
    return "fail";
}

// XML text or attribute value: the five special characters escaped, and the control bytes
// XML 1.0 cannot carry written as \xNN.
std::string xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (u < 0x20 && c != '\n' && c != '\t') {
                out += "\\x" + hex(u, 2);
            } else {
                out += c;
            }
        }
    }
    return out;
}

// What JUnit calls an error rather than a failure: the run did not get to a verdict of the
// program's checks (a fault, a program that cannot be run, a run ended from outside).
bool is_error(const std::string& verdict) { return verdict == "fault" || verdict == "error" || verdict == "interrupted"; }

}  // namespace

GradeRecord grade_record(const std::string& program, const Outcome& outcome, const Target& target,
                         const RunPlan& plan, const TextWatcher& texts) {
    GradeRecord r;
    r.program = program;
    r.verdict = verdict_name(outcome.verdict);
    r.time = target.time();
    r.end = outcome.when;
    // The teacher's view: a hidden step is named and its reason given.
    const bool hidden_failure = !outcome.hidden_where.empty();
    const std::string where = hidden_failure ? outcome.hidden_where : outcome.where;
    const std::string reason = hidden_failure ? outcome.hidden_reason : outcome.reason;
    r.reason = reason;
    const bool passed = outcome.verdict == Verdict::Pass;
    if (!passed) r.failed_step = where.empty() ? "the run" : where;
    if (target.state() == RunState::Exited) r.exit_status = target.exit_status();
    std::string received;
    for (const TerminalByte& b : target.terminal()) received += static_cast<char>(b.byte);
    r.last_lines = last_lines(received, 6);
    if (!passed) {
        std::ostringstream report;
        report_failure(report, outcome, target);
        r.report = report.str();
    }

    bool failure_placed = passed;
    const auto failed_step = [&](const std::string& name, vtime start) {
        GradeStep s{name, GradeStep::Result::Failed, start, outcome.when, reason};
        return s;
    };
    vtime previous = 0;
    if (plan.scenario) {
        const Scenario& sc = *plan.scenario;
        for (std::size_t i = 0; i < sc.steps.size(); ++i) {
            const std::string name = describe_step(sc, i);
            if (i < outcome.steps_ended.size()) {
                r.steps.push_back({name, GradeStep::Result::Passed, previous, outcome.steps_ended[i], {}});
                previous = outcome.steps_ended[i];
            } else if (!failure_placed) {
                r.steps.push_back(failed_step(name, previous));
                failure_placed = true;
            } else {
                r.steps.push_back({name, GradeStep::Result::Skipped, 0, 0, {}});
            }
            r.steps.back().points = sc.steps[i].points;
            r.steps.back().hidden = sc.steps[i].hidden;
        }
    }
    // Expected texts are watched from the start of the run, whatever the scenario does.
    bool text_failed = false;
    for (const auto& t : texts.expected()) {
        const std::string name = "expect-text " + quote_bytes(t.bytes);
        if (t.seen_at) {
            r.steps.push_back({name, GradeStep::Result::Passed, 0, *t.seen_at, {}});
        } else if (!failure_placed) {
            r.steps.push_back(failed_step(name, 0));
            text_failed = true;
        } else {
            r.steps.push_back({name, GradeStep::Result::Skipped, 0, 0, {}});
        }
    }
    failure_placed = failure_placed || text_failed;
    if (!plan.scenario && texts.expected().empty()) {
        const std::string name = "the program ends with exit status 0";
        if (passed) r.steps.push_back({name, GradeStep::Result::Passed, 0, outcome.when, {}});
        else r.steps.push_back(failed_step(name, 0));
        failure_placed = true;
    }
    // A forbidden text after the last step, say.
    if (!failure_placed) r.steps.push_back(failed_step(r.failed_step, previous));
    return r;
}

void add_checks(GradeRecord& r, const Checks& checks, ChecksMode mode) {
    r.checks_on = mode != ChecksMode::Off;
    if (!r.checks_on) return;
    r.check_count = checks.count();
    for (const CheckReport& c : checks.reports()) r.checks.push_back(c.text());
    if (!r.checks.empty()) {
        std::string list = "the checks made " + std::to_string(r.check_count) + " report" + (r.check_count == 1 ? "" : "s") +
                           ":\n";
        for (const std::string& c : r.checks) list += "  " + c + "\n";
        if (r.check_count > r.checks.size())
            list += "  (and " + std::to_string(r.check_count - r.checks.size()) + " more, not kept)\n";
        r.report += list;
    }
    if (mode != ChecksMode::Error) return;
    const std::string name = "the checks find no mistake";
    if (r.checks.empty()) {
        r.steps.push_back({name, GradeStep::Result::Passed, 0, r.end, {}});
        return;
    }
    const std::string why = "--checks error: the program fails on check " + checks.reports().front().name + ": " +
                            r.checks.front();
    r.steps.push_back({name, GradeStep::Result::Failed, 0, r.end, why});
    r.report += "exboard: " + why + "\n";
    if (r.verdict == "pass") {
        r.verdict = "fail";
        r.failed_step = "the checks";
        r.reason = why;
    }
}

std::string checks_text(const GradeRecord& r) {
    if (!r.checks_on) return "the checks were off (--checks off)\n";
    std::string s;
    for (const std::string& c : r.checks) s += c + "\n";
    if (r.check_count > r.checks.size())
        s += "(and " + std::to_string(r.check_count - r.checks.size()) + " more, not kept)\n";
    return s + std::to_string(r.check_count) + " report" + (r.check_count == 1 ? "" : "s") + "\n";
}

Score score_of(const GradeRecord& r) {
    Score s;
    for (const GradeStep& step : r.steps) {
        s.worth += step.points;
        if (step.result == GradeStep::Result::Passed) s.earned += step.points;
    }
    return s;
}

namespace {

// The testcases' classnames, one for each record. Report viewers (Jenkins, GitLab) split a
// classname at its last dot into a package and a class, so "s1/REV.COM" would show as class
// "COM" of package "s1/REV": the dots become '_', and two programs that come out the same
// ("a.b/X.COM", "a_b/X.COM") are told apart by a number. The exact path stays in the suite's
// name and each case's file attribute.
std::vector<std::string> junit_classnames(const std::vector<GradeRecord>& records) {
    std::map<std::string, std::string> program_of;   // classname -> the program it stands for
    std::map<std::string, std::string> classname_of;
    std::vector<std::string> names;
    for (const auto& r : records) {
        auto known = classname_of.find(r.program);
        if (known == classname_of.end()) {
            std::string base = r.program;
            std::replace(base.begin(), base.end(), '.', '_');
            if (base.empty()) base = "program";
            std::string name = base;
            for (std::size_t n = 2; program_of.count(name); ++n) name = base + "_" + std::to_string(n);
            program_of[name] = r.program;
            known = classname_of.emplace(r.program, name).first;
        }
        names.push_back(known->second);
    }
    return names;
}

struct JUnitCounts {
    std::size_t tests = 0, failures = 0, errors = 0, skipped = 0;
};

// What a record's testcases count: the one that failed is an error or a failure as the
// verdict says; a record without steps (a program that could not be loaded) has one case.
JUnitCounts counts_of(const GradeRecord& r) {
    JUnitCounts c;
    const bool error = is_error(r.verdict);
    if (r.steps.empty()) {
        c.tests = 1;
        (error ? c.errors : c.failures) = 1;
        return c;
    }
    for (const auto& s : r.steps) {
        ++c.tests;
        if (s.result == GradeStep::Result::Skipped) ++c.skipped;
        else if (s.result == GradeStep::Result::Failed) ++(error ? c.errors : c.failures);
    }
    return c;
}

}  // namespace

void write_junit(std::ostream& out, const std::vector<GradeRecord>& records) {
    JUnitCounts total;
    vtime total_time = 0;
    for (const auto& r : records) {
        const JUnitCounts c = counts_of(r);
        total.tests += c.tests;
        total.failures += c.failures;
        total.errors += c.errors;
        total.skipped += c.skipped;
        total_time += r.end;
    }
    // The programs of a class share one time base; a report of none counts in the default one.
    const TimeConfig total_base = records.empty() ? TimeConfig{} : records.front().time;
    const std::vector<std::string> classnames = junit_classnames(records);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out << "<testsuites name=\"exboard\" tests=\"" << total.tests << "\" failures=\"" << total.failures
        << "\" errors=\"" << total.errors << "\" skipped=\"" << total.skipped << "\" time=\""
        << format_seconds(total_time, total_base) << "\">\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const GradeRecord& r = records[i];
        const JUnitCounts c = counts_of(r);
        const bool error = is_error(r.verdict);
        const std::string seconds = format_seconds(r.end, r.time);
        const std::string classname = xml(classnames[i]), file = xml(r.program);
        out << "  <testsuite name=\"" << file << "\" tests=\"" << c.tests << "\" failures=\"" << c.failures
            << "\" errors=\"" << c.errors << "\" skipped=\"" << c.skipped << "\" time=\"" << seconds << "\">\n";
        out << "    <properties>\n";
        out << "      <property name=\"verdict\" value=\"" << r.verdict << "\"/>\n";
        out << "      <property name=\"virtual-time\" value=\"" << seconds << "\"/>\n";
        out << "      <property name=\"virtual-instructions\" value=\"" << r.end << "\"/>\n";
        if (r.exit_status) out << "      <property name=\"exit-status\" value=\"" << *r.exit_status << "\"/>\n";
        const Score score = score_of(r);
        if (score.worth > 0) {
            out << "      <property name=\"score\" value=\"" << score.earned << "\"/>\n";
            out << "      <property name=\"max-score\" value=\"" << score.worth << "\"/>\n";
        }
        if (r.checks_on) out << "      <property name=\"checks\" value=\"" << r.check_count << "\"/>\n";
        out << "    </properties>\n";
        const auto body = [&](const std::string& message) {
            std::string text = r.report.empty() ? message + "\n" : r.report;
            return xml(text);
        };
        const char* failure_tag = error ? "error" : "failure";
        const auto open_case = [&](const std::string& name, vtime duration) {
            out << "    <testcase classname=\"" << classname << "\" name=\"" << xml(name) << "\" file=\"" << file
                << "\" time=\"" << format_seconds(duration, r.time) << "\"";
        };
        // The virtual time a step ended at: the case's time is how long it took.
        const auto ended_at = [&](const GradeStep& s) {
            out << "      <properties>\n        <property name=\"virtual-time\" value=\"" << format_seconds(s.end, r.time)
                << "\"/>\n";
            if (s.points > 0)
                out << "        <property name=\"points\" value=\"" << s.points << "\"/>\n"
                    << "        <property name=\"score\" value=\""
                    << (s.result == GradeStep::Result::Passed ? s.points : 0) << "\"/>\n";
            if (s.hidden) out << "        <property name=\"hidden\" value=\"true\"/>\n";
            out << "      </properties>\n";
        };
        if (r.steps.empty()) {
            // A program that could not be loaded has no steps; it still has a case.
            open_case("load the program", 0);
            out << ">\n      <" << failure_tag << " type=\"" << r.verdict << "\" message=\"" << xml(r.reason) << "\">"
                << body(r.reason) << "</" << failure_tag << ">\n    </testcase>\n";
        }
        for (const auto& s : r.steps) {
            open_case(s.name, s.end >= s.start ? s.end - s.start : 0);
            if (s.result == GradeStep::Result::Skipped) {
                out << ">\n      <skipped message=\"not reached: the run had failed\"/>\n    </testcase>\n";
                continue;
            }
            out << ">\n";
            ended_at(s);
            // The student's report of a hidden step says only that it failed: the teacher
            // reads the real reason first.
            const std::string text = s.hidden ? xml(s.message + "\n") + body(s.message) : body(s.message);
            if (s.result == GradeStep::Result::Failed)
                out << "      <" << failure_tag << " type=\"" << r.verdict << "\" message=\"" << xml(s.message) << "\">"
                    << text << "</" << failure_tag << ">\n";
            out << "    </testcase>\n";
        }
        // The checks' reports, for the teacher: a dashboard shows them with the suite.
        if (!r.checks.empty()) {
            std::string lines;
            for (const std::string& c : r.checks) lines += c + "\n";
            if (r.check_count > r.checks.size())
                lines += "(and " + std::to_string(r.check_count - r.checks.size()) + " more, not kept)\n";
            out << "    <system-err>" << xml(lines) << "</system-err>\n";
        }
        out << "  </testsuite>\n";
    }
    out << "</testsuites>\n";
}

void write_junit_file(const std::string& path, const std::vector<GradeRecord>& records) {
    OutputFile f(path);
    write_junit(f.stream(), records);
    f.close();
}

void write_grade_table(std::ostream& out, const std::vector<GradeRecord>& records) {
    std::size_t program_w = std::string("program").size(), verdict_w = std::string("verdict").size();
    std::vector<std::string> times;
    std::size_t time_w = std::string("virtual time").size();
    for (const auto& r : records) {
        program_w = std::max(program_w, r.program.size());
        verdict_w = std::max(verdict_w, r.verdict.size());
        times.push_back(r.verdict == "error" ? "-" : format_seconds(r.end, r.time) + " s");
        time_w = std::max(time_w, times.back().size());
    }
    // A score column only when the scenario gives points.
    std::vector<std::string> scores;
    std::size_t score_w = std::string("score").size();
    bool scored = false;
    for (const auto& r : records) {
        const Score sc = score_of(r);
        scored = scored || sc.worth > 0;
        scores.push_back(std::to_string(sc.earned) + "/" + std::to_string(sc.worth));
        score_w = std::max(score_w, scores.back().size());
    }
    // A checks column when the checks reported on any program: how many reports each had.
    std::vector<std::string> checks;
    std::size_t checks_w = std::string("checks").size();
    bool checked = false;
    for (const auto& r : records) {
        checked = checked || r.check_count > 0;
        checks.push_back(r.checks_on ? std::to_string(r.check_count) : "-");
        checks_w = std::max(checks_w, checks.back().size());
    }
    const auto pad = [](const std::string& s, std::size_t w) { return s + std::string(w > s.size() ? w - s.size() : 0, ' '); };
    out << pad("program", program_w) << "  " << pad("verdict", verdict_w) << "  " << pad("virtual time", time_w)
        << (scored ? "  " + pad("score", score_w) : std::string())
        << (checked ? "  " + pad("checks", checks_w) : std::string()) << "  failed step\n";
    std::size_t passed = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const GradeRecord& r = records[i];
        passed += r.verdict == "pass";
        std::string step = r.failed_step.empty() ? "-" : r.failed_step;
        if (r.verdict == "error") step = r.reason;
        out << pad(r.program, program_w) << "  " << pad(r.verdict, verdict_w) << "  " << pad(times[i], time_w) << "  "
            << (scored ? pad(scores[i], score_w) + "  " : std::string())
            << (checked ? pad(checks[i], checks_w) + "  " : std::string()) << step << "\n";
    }
    out << passed << " of " << records.size() << " passed\n";
}

std::string student_report(const GradeRecord& r) {
    std::string s = r.program + ": " + r.verdict + " at " + format_seconds(r.end, r.time) + " s";
    const Score score = score_of(r);
    if (score.worth > 0) s += ", score " + std::to_string(score.earned) + " of " + std::to_string(score.worth);
    s += "\n";
    return s + r.report;
}

int run_grading(const BoardMaker& make_board, const std::vector<std::string>& programs, const TimeConfig& tc,
                const AutomationOptions& o, std::ostream& out, std::ostream& err) {
    RunPlan plan;
    try {
        plan = plan_run(o, tc);
    } catch (const std::invalid_argument& e) {
        err << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    // Each program's checks, as the options say: a bad mode or name is refused before any runs.
    ChecksMode checks_mode = ChecksMode::Warn;
    try {
        checks_mode = Checks::parse_mode(o.checks_mode);
    } catch (const std::invalid_argument& e) {
        err << "exboard: " << e.what() << "\n";
        return EXIT_USAGE;
    }
    for (const std::string& name : o.checks_off) {
        if (Checks::known(name)) continue;
        std::string names;
        for (const Checks::Info& i : Checks::catalogue()) names += std::string(names.empty() ? "" : ", ") + i.name;
        err << "exboard: --checks-off: no check is named \"" << name << "\"; the checks are " << names << "\n";
        return EXIT_USAGE;
    }
    if (!o.junit_file.empty()) {
        // Refused before anything runs rather than after the whole class has.
        std::ofstream probe(o.junit_file, std::ios::binary | std::ios::app);
        if (!probe) {
            err << "exboard: cannot write " << o.junit_file << ": " << std::strerror(errno) << "\n";
            return EXIT_USAGE;
        }
    }

    std::vector<std::string> artifact_names;
    if (!o.artifacts.empty()) {
        try {
            prepare_artifacts(o.artifacts);
        } catch (const std::runtime_error& e) {
            err << "exboard: " << e.what() << "\n";
            return EXIT_USAGE;
        }
        artifact_names = artifact_folder_names(programs);
    }

    std::vector<GradeRecord> records(programs.size());
    // In the child: the board, its run, its record.
    const GradeInChild grade_one = [&](std::size_t index, const std::string& program, GradeProgress& progress) {
        std::unique_ptr<Board> board;
        try {
            board = make_board(program);
        } catch (const std::exception& e) {
            GradeRecord r;
            r.program = program;
            r.verdict = "error";
            r.time = tc;
            r.reason = e.what();
            r.report = std::string("exboard: ") + e.what() + "\n";
            return r;
        }
        // The board's first reports go into the program's report; a program can make one with
        // each instruction, so the rest are only counted.
        std::string diagnostics;
        std::size_t reports = 0;
        board->on_diagnostic([&diagnostics, &reports](const std::string& m) {
            if (++reports <= REPORTS_IN_A_GRADE) diagnostics += m + "\n";
        });
        Board& b = *board;
        // The checks watch the whole run (off: they look for nothing, and the steps about them say so).
        Checks checks(b);
        for (const std::string& name : o.checks_off) checks.disable(name);
        if (checks_mode == ChecksMode::Off)
            for (const Checks::Info& i : Checks::catalogue()) checks.disable(i.name);
        // The program's files, if asked for; one that cannot be kept is said in its report,
        // and the grade is what it would be without them.
        std::unique_ptr<ProgramArtifacts> artifacts;
        std::string artifacts_trouble;
        if (!artifact_names.empty()) {
            try {
                artifacts = std::make_unique<ProgramArtifacts>(b, o.artifacts, artifact_names.at(index), &checks);
            } catch (const std::runtime_error& e) {
                artifacts_trouble = std::string("exboard: ") + e.what() + "\n";
            }
        }
        // A failed program's run, to replay at its failure, beside its other files.
        std::unique_ptr<TypedLog> typed;
        if (artifacts) typed = std::make_unique<TypedLog>(b);
        b.on_run([&progress, &b] { progress.ran(b.now()); });
        b.on_terminal_byte([&progress](const TerminalByte& t) { progress.byte(t.byte); });
        BoardTarget target(b, &checks);
        TextWatcher texts = plan.texts;
        SessionConfig config;
        config.timeout = plan.timeout;
        config.scenario = plan.scenario.get();
        config.texts = &texts;
        const Outcome outcome = run_session(target, config, nullptr);
        GradeRecord r = grade_record(program, outcome, target, plan, texts);
        if (reports > REPORTS_IN_A_GRADE)
            diagnostics += "(and " + std::to_string(reports - REPORTS_IN_A_GRADE) + " more reports from the board)\n";
        r.report = diagnostics + r.report;
        if (typed && outcome.verdict != Verdict::Pass) {
            const std::string path = artifacts->folder() + "/run.replay";
            try {
                ReplayFile replay;
                replay.program = ProgramIdentity::of(program, Board::read_program_file(program).bytes);
                replay.settings = StateSettings::of(b.config());
                replay.stop_at = b.now();
                replay.failure = outcome.where.empty() ? outcome.reason : outcome.where + ": " + outcome.reason;
                for (const TypedByte& t : typed->typed())
                    if (t.start <= replay.stop_at) replay.typed.push_back(t);
                replay.write(path);
            } catch (const std::exception& e) {
                artifacts_trouble += "exboard: no replay file: " + std::string(e.what()) + "\n";
            }
        }
        add_checks(r, checks, checks_mode);
        if (artifacts) {
            try {
                artifacts->keep_checks(checks_text(r));
                artifacts->finish(b.now(), student_report(r));
            } catch (const std::runtime_error& e) {
                artifacts_trouble += std::string("exboard: ") + e.what() + "\n";
            }
        }
        r.report += artifacts_trouble;
        return r;
    };
    // In the grader, as each program ends.
    const GradeDone finished = [&](std::size_t i, GradeRecord r) {
        if (r.verdict == "pass") {
            if (!o.quiet) {
                err << "[exboard] " << r.program << ": pass at " << format_seconds(r.end, r.time) << " s\n";
                // A pass with the checks' reports still says what they found.
                for (const std::string& c : r.checks) err << "  " << c << "\n";
            }
        } else {
            err << "[exboard] " << r.program << ":\n" << r.report;
        }
        err.flush();
        records[i] = std::move(r);
    };
    const std::size_t jobs = std::min<std::size_t>(std::max(1u, o.jobs), programs.size());
    grade_in_children(programs, jobs, tc, grade_limits(plan.timeout), grade_one, finished);

    write_grade_table(out, records);
    out.flush();
    int status = EXIT_PASS;
    for (const auto& r : records)
        if (r.verdict != "pass") status = EXIT_FAIL;
    if (!o.junit_file.empty()) {
        try {
            write_junit_file(o.junit_file, records);
        } catch (const std::runtime_error& e) {
            err << "exboard: " << e.what() << "\n";
            return EXIT_USAGE;
        }
    }
    return status;
}

}  // namespace exboard
