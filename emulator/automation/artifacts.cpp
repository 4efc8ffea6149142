/*
 * Turns program paths into distinct folder names and fills one folder per program with the
 * recordings and results of its run. A caller first readies the parent folder with
 * prepare_artifacts, since the ProgramArtifacts constructor makes just the last level before it
 * attaches the recorders to the board. After the run, finish ends the recorders and writes the
 * text files; the text for checks.txt has to be handed to keep_checks before that.
 */
#include "automation/artifacts.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "automation/options.h"
#include "automation/output_file.h"
#include "automation/recorders.h"

namespace exboard {

namespace {

bool safe_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The cut comes before the test for a leading '.', because dropping the front of a long name can
// leave a '.' first. "s1/EXAM.COM" becomes "s1_EXAM.COM".
std::string folder_name(const std::string& program) {
    std::string name;
    for (char c : program) name += safe_byte(c) ? c : '_';
    if (name.size() > ARTIFACT_NAME_MAX_BYTES) name.erase(0, name.size() - ARTIFACT_NAME_MAX_BYTES);
    if (name.empty()) name = "program";
    if (name[0] == '.') name[0] = '_';
    return name;
}

// A folder of the artifacts: made if missing; one that is there must be a folder itself, not
// a link to one elsewhere.
void make_folder(const std::string& path, const std::string& what) {
    if (::mkdir(path.c_str(), 0777) == 0) return;
    // Saved at once, since lstat below may set errno itself and the message is to give mkdir's
    // reason.
    const int made_errno = errno;
    struct stat st;
    if (made_errno == EEXIST && ::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw std::runtime_error(what + ": " + path + " is there and is not a folder");
    }
    throw std::runtime_error(what + ": cannot make " + path + ": " + std::strerror(made_errno));
}

}  // namespace

std::vector<std::string> artifact_folder_names(const std::vector<std::string>& programs) {
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const std::string& p : programs) {
        const std::string base = folder_name(p);
        std::string name = base;
        // Suffixed names are taken too: "a/b", "a_b" and "a_b-2" give "a_b", "a_b-2" and
        // "a_b-2-2".
        for (std::size_t n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n);
        taken.insert(name);
        names.push_back(name);
    }
    return names;
}

void prepare_artifacts(const std::string& dir) {
    if (dir.empty()) throw std::runtime_error("--artifacts: the folder's name is empty");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("--artifacts: cannot make " + dir + ": " + ec.message());
    if (!std::filesystem::is_directory(dir, ec)) throw std::runtime_error("--artifacts: " + dir + " is not a folder");
}

ProgramArtifacts::ProgramArtifacts(Board& board, const std::string& dir, const std::string& name, Checks* checks)
    : folder_(dir + "/" + name) {
    make_folder(folder_, "--artifacts");
    AutomationOptions o;
    o.serial_log_file = folder_ + "/serial.log";
    o.serial_input_log_file = folder_ + "/serial-input.log";
    o.trace_file = folder_ + "/trace.txt";
    o.trace_limit = ARTIFACT_TRACE_LIMIT;
    o.vcd_file = folder_ + "/waveform.vcd";
    recorders_ = Recorders::attach(board, o, checks);
}

ProgramArtifacts::~ProgramArtifacts() = default;

// Each step has its own try, so a std::runtime_error from one does not keep the later files from
// being written; the messages gather in `errors`, joined by "; ", and are thrown as one at the
// end.
void ProgramArtifacts::finish(vtime end, const std::string& report) {
    std::string errors;
    try {
        recorders_->finish(end);
    } catch (const std::runtime_error& e) {
        errors = e.what();
    }
    if (checks_) {
        try {
            OutputFile f(folder_ + "/checks.txt");
            f.stream() << *checks_;
            f.close();
        } catch (const std::runtime_error& e) {
            errors += (errors.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    try {
        OutputFile f(folder_ + "/report.txt");
        f.stream() << report;
        f.close();
    } catch (const std::runtime_error& e) {
        errors += (errors.empty() ? "" : "; ") + std::string(e.what());
    }
    if (!errors.empty()) throw std::runtime_error(errors);
}

std::unique_ptr<ProgramArtifacts> single_run_artifacts(Board& board, const AutomationOptions& o, Checks* checks) {
    if (o.artifacts.empty()) return nullptr;
    prepare_artifacts(o.artifacts);
    // With one name in the list there is nothing to clash with, so no "-2" suffix is added.
    return std::make_unique<ProgramArtifacts>(board, o.artifacts, artifact_folder_names({o.program}).front(), checks);
}

}  // namespace exboard
