// The scenario loader on any text: it returns a scenario or throws ScenarioError naming the
// file and line; nothing else (no other exception, no crash, no hang).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "automation/scenario.h"

using namespace exboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string yaml(reinterpret_cast<const char*>(data), size);
    try {
        const Scenario s = parse_scenario(yaml, "fuzz.yaml", TimeConfig{});
        if (s.steps.empty()) std::abort();   // a scenario needs steps
        for (std::size_t i = 0; i < s.steps.size(); ++i) (void)describe_step(s, i);
    } catch (const ScenarioError& e) {
        if (std::string(e.what()).rfind("fuzz.yaml", 0) != 0) std::abort();   // must say where
    }
    return 0;
}
