// The scenario loader on any text: it returns a scenario or throws ScenarioError naming the
// file and line; nothing else (no other exception, no crash, no hang). The steps' counts
// are consistent and a hidden step's public name hides what it checks. Each regex step is
// then matched against the first bytes of the input, fed a byte at a time, and must find
// what a std::regex search over each prefix finds.
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>

#include "automation/matcher.h"
#include "automation/scenario.h"
#include "checks/checks.h"

using namespace exboard;

namespace {

std::optional<std::pair<std::size_t, std::size_t>> search_each_prefix(const std::string& text, const std::regex& re) {
    for (std::size_t end = 0; end <= text.size(); ++end) {
        std::smatch m;
        if (std::regex_search(text.cbegin(), text.cbegin() + static_cast<std::ptrdiff_t>(end), m, re)) {
            const auto first = static_cast<std::size_t>(m.position(0));
            return std::make_pair(first, first + static_cast<std::size_t>(m.length(0)));
        }
    }
    return std::nullopt;
}

void check_regex(const TextPattern& p, const std::string& text) {
    // Short patterns only: std::regex's own search recurses deeply on long ones.
    if (p.bytes.size() > 64) return;
    RegexSearch search(p.regex);
    std::optional<std::pair<std::size_t, std::size_t>> got;
    for (std::size_t k = 0; k <= text.size() && !got; ++k) got = search.feed(text.substr(0, k));
    if (got != search_each_prefix(text, std::regex(p.bytes, std::regex::ECMAScript))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string yaml(reinterpret_cast<const char*>(data), size);
    try {
        const Scenario s = parse_scenario(yaml, "fuzz.yaml", TimeConfig{});
        if (s.steps.empty()) std::abort();   // a scenario needs steps
        for (std::size_t i = 0; i < s.steps.size(); ++i) {
            (void)describe_step(s, i);
            const Step& step = s.steps[i];
            // A hidden step's public name says nothing of what it checks.
            if (step.hidden && describe_step_publicly(s, i).find(step_keyword(step.kind)) != std::string::npos) std::abort();
            if (step.min_count > step.max_count) std::abort();
            if ((step.kind == StepKind::WaitIrq || step.kind == StepKind::WaitPortWrite) && step.min_count == 0)
                std::abort();   // a wait for nothing would pass at once
            if (step.irq >= IRQ_INPUTS) std::abort();
            // A step about a check names one that exists: any other is refused at its line.
            if (step.kind == StepKind::ExpectCheck && !Checks::known(step.check)) std::abort();
            if (step.kind != StepKind::ExpectCheck && !step.check.empty()) std::abort();
            if (step.text && step.text->is_regex) check_regex(*step.text, yaml.substr(0, 48));
        }
    } catch (const ScenarioError& e) {
        if (std::string(e.what()).rfind("fuzz.yaml", 0) != 0) std::abort();   // must say where
    }
    return 0;
}
