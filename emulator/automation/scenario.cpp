#include "automation/scenario.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cerrno>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "machine/duration.h"
#include "automation/text.h"
#include "checks/checks.h"
#include "machine/hex.h"

namespace exboard {

namespace {

struct StepSpec {
    StepKind kind;
    const char* keyword;
};

const StepSpec STEP_SPECS[] = {
    {StepKind::Delay, "delay"},
    {StepKind::WaitSerial, "wait-serial"},
    {StepKind::WriteSerial, "write-serial"},
    {StepKind::ExpectPin, "expect-pin"},
    {StepKind::WaitPin, "wait-pin"},
    {StepKind::ExpectToggles, "expect-toggles"},
    {StepKind::ExpectUart, "expect-uart"},
    {StepKind::ExpectConsole, "expect-console"},
    {StepKind::ExpectExit, "expect-exit"},
    {StepKind::WaitIrq, "wait-irq"},
    {StepKind::ExpectIrq, "expect-irq"},
    {StepKind::ExpectEoi, "expect-eoi"},
    {StepKind::WaitPortWrite, "wait-port-write"},
    {StepKind::ExpectPortWrite, "expect-port-write"},
    {StepKind::ExpectNoChecks, "expect-no-checks"},
    {StepKind::ExpectCheck, "expect-check"},
};

constexpr std::uint64_t COUNT_MAX = 1'000'000'000;

const char* irq_event_name(IrqEvent e) {
    switch (e) {
    case IrqEvent::Raised: return "raised";
    case IrqEvent::Acknowledged: return "acknowledged";
    case IrqEvent::Handled: return "handled";
    case IrqEvent::Eoi: return "EOI";
    }
    return "?";
}

std::string port_text(const Step& s) {
    std::string t = "port 0x" + hex(s.port, 4);
    if (s.port_value) t += " = 0x" + hex(*s.port_value, *s.port_value > 0xFFFF ? 8 : *s.port_value > 0xFF ? 4 : 2);
    return t;
}

std::string step_list() {
    std::string s;
    for (const StepSpec& spec : STEP_SPECS) s += (s.empty() ? "" : ", ") + std::string(spec.keyword);
    return s;
}

std::string count_range_text(std::uint64_t min, std::uint64_t max) {
    if (min == max) return std::to_string(min);
    if (max == ~std::uint64_t{0}) return "at least " + std::to_string(min);
    if (min == 0) return "at most " + std::to_string(max);
    return std::to_string(min) + " to " + std::to_string(max);
}

// Steps on the user's terminal say nothing of their port, as before there were others.
std::string on_port(const Step& s) { return s.serial_port == 0 ? "" : " on SIO" + std::to_string(s.serial_port); }

// What a step does, in a few words, for messages.
std::string detail_of(const Step& s, const YAML::Node& value) {
    switch (s.kind) {
    case StepKind::Delay: return value.Scalar();
    case StepKind::WaitSerial: return s.text->describe() + on_port(s);
    case StepKind::ExpectUart:
    case StepKind::ExpectConsole: return s.text->describe();
    case StepKind::WriteSerial: return quote_bytes(s.bytes, 40) + on_port(s);
    case StepKind::ExpectPin:
    case StepKind::WaitPin: return s.value ? "led = 1" : "led = 0";
    case StepKind::ExpectToggles:
        if (s.min_toggles == s.max_toggles) return std::to_string(s.min_toggles);
        if (s.max_toggles == ~0u) return "at least " + std::to_string(s.min_toggles);
        return std::to_string(s.min_toggles) + " to " + std::to_string(s.max_toggles);
    case StepKind::ExpectExit: return s.exit_status ? "status " + std::to_string(*s.exit_status) : "any status";
    case StepKind::WaitIrq:
        return "IRQ " + std::to_string(s.irq) + " " + irq_event_name(s.irq_event) +
               (s.min_count == 1 ? "" : " " + std::to_string(s.min_count) + " times");
    case StepKind::ExpectIrq:
        return "IRQ " + std::to_string(s.irq) + " " + irq_event_name(s.irq_event) + ": " + count_range_text(s.min_count, s.max_count);
    case StepKind::ExpectEoi: return "IRQ " + std::to_string(s.irq) + ": " + count_range_text(s.min_count, s.max_count);
    case StepKind::WaitPortWrite:
        return port_text(s) + (s.min_count == 1 ? "" : ", " + std::to_string(s.min_count) + " times");
    case StepKind::ExpectPortWrite: return port_text(s) + ": " + count_range_text(s.min_count, s.max_count);
    case StepKind::ExpectNoChecks: return s.since_start ? "since the start" : "";
    case StepKind::ExpectCheck: return s.check + (s.since_start ? " since the start" : "");
    }
    return {};
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

// A first pass over the YAML's events, before any node is built: aliases are refused where
// they stand (yaml-cpp shares an alias's node with its anchor, so a cycle would make any walk
// over the tree endless and a chain of aliases would be expanded by it), and the depth and
// the number of values are bounded before yaml-cpp builds a tree of them.
class Screen : public YAML::EventHandler {
public:
    explicit Screen(std::function<void(const YAML::Mark&, const std::string&)> refuse) : refuse_(std::move(refuse)) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { value(mark); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        refuse_(mark, "aliases (*name) are not allowed in a scenario: write the steps out in full");
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& v) override {
        const bool key = !open_.empty() && open_.back().map && open_.back().items % 2 == 0;
        const bool steps_key = key && open_.size() == 1 && v == "steps";
        value(mark);
        steps_next_ = steps_key;
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open(mark, false);
    }
    void OnSequenceEnd() override { open_.pop_back(); }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
        open(mark, true);
    }
    void OnMapEnd() override { open_.pop_back(); }

private:
    struct Open {
        bool map = false;
        bool steps = false;      // the list under the top-level 'steps'
        std::size_t items = 0;   // a mapping counts its keys and values
    };
    void value(const YAML::Mark& mark) {
        if (++values_ > SCENARIO_MAX_VALUES)
            refuse_(mark, "too many values: a scenario holds at most " + std::to_string(SCENARIO_MAX_VALUES));
        if (!open_.empty()) {
            Open& o = open_.back();
            ++o.items;
            if (o.steps && o.items > SCENARIO_MAX_STEPS)
                refuse_(mark, "too many steps: a scenario has at most " + std::to_string(SCENARIO_MAX_STEPS));
        }
        steps_next_ = false;
    }
    void open(const YAML::Mark& mark, bool map) {
        const bool steps = steps_next_;
        value(mark);
        if (open_.size() >= SCENARIO_MAX_DEPTH)
            refuse_(mark, "nested too deeply: a scenario has at most " + std::to_string(SCENARIO_MAX_DEPTH) +
                              " levels of lists and mappings");
        open_.push_back({map, steps && !map, 0});
    }

    std::function<void(const YAML::Mark&, const std::string&)> refuse_;
    std::vector<Open> open_;
    std::size_t values_ = 0;
    bool steps_next_ = false;   // the value about to come is the top-level 'steps'
};

// Reads one file's YAML into a Scenario, refusing whatever it does not understand.
class Loader {
public:
    Loader(std::string file, const TimeConfig& time) : file_(std::move(file)), time_(time) {}

    Scenario load(const std::string& text);

private:
    [[noreturn]] void error(const YAML::Mark& mark, const std::string& message) const {
        const int line = mark.line >= 0 ? mark.line + 1 : 1;
        throw ScenarioError(file_ + ":" + std::to_string(line) + ": " + message);
    }
    [[noreturn]] void error(const YAML::Node& node, const std::string& message) const { error(mark_of(node), message); }
    // An empty value's mark points past it, often to the next line: use its key's instead.
    YAML::Mark mark_of(const YAML::Node& node) const {
        if (context_.line >= 0 && (!node.IsDefined() || node.IsNull())) return context_;
        YAML::Mark m = node.IsDefined() ? node.Mark() : YAML::Mark::null_mark();
        return m.line >= 0 ? m : context_;
    }

    // The pairs of a mapping, each key checked against `allowed` and against duplicates.
    std::vector<std::pair<YAML::Node, YAML::Node>> entries(const YAML::Node& map, const std::string& what,
                                                           const std::vector<std::string>& allowed);
    std::string scalar(const YAML::Node& node, const std::string& what) const;
    void check_length(const YAML::Node& node, const std::string& what, const std::string& text) const {
        if (text.size() > SCENARIO_MAX_TEXT)
            error(node, what + ": the text is " + std::to_string(text.size()) + " bytes long; a text has at most " +
                            std::to_string(SCENARIO_MAX_TEXT));
    }
    long long integer(const YAML::Node& node, const std::string& what, long long min, long long max) const;
    bool boolean(const YAML::Node& node, const std::string& what) const;
    vtime duration(const YAML::Node& node, const std::string& what) const;
    TextPattern text(const YAML::Node& node, const std::string& what, bool regex) const;
    TextPattern text_step(const YAML::Node& value, const std::string& keyword, bool allow_timeout, vtime* timeout,
                          unsigned* serial_port = nullptr);
    unsigned serial_port(const YAML::Node& node, const std::string& keyword) const;

    Step step(const YAML::Node& node);
    // yaml-cpp takes a quoted text that never closes (or runs on into the next lines) as one
    // long text: refused here, at the line where it opens.
    void check_quotes(const YAML::Node& node, int outer_column);
    void check_quoted(const YAML::Node& scalar, int outer_column);
    void fill(Step& s, const YAML::Node& value, const std::string& keyword);
    void pin_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits);
    void irq_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits, bool has_event);
    void port_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits);
    void no_checks_step(Step& s, const YAML::Node& value, const std::string& keyword);
    void check_step(Step& s, const YAML::Node& value, const std::string& keyword);
    bool since(const YAML::Node& v, const std::string& keyword) const;
    // count, or min and max, of an expect- step; count of a wait- step.
    void count_key(Step& s, const YAML::Node& key, const YAML::Node& v, const std::string& keyword, bool waits,
                   bool& have_count, bool& have_range);

    std::string file_;
    const TimeConfig& time_;
    std::string text_;
    YAML::Mark context_ = YAML::Mark::null_mark();   // where the node being read sits, for empty values
};

std::vector<std::pair<YAML::Node, YAML::Node>> Loader::entries(const YAML::Node& map, const std::string& what,
                                                                const std::vector<std::string>& allowed) {
    if (!map.IsMap()) error(map, what + " must be a mapping of " + join(allowed));
    std::vector<std::pair<YAML::Node, YAML::Node>> out;
    std::set<std::string> seen;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const YAML::Node key = it->first;
        if (!key.IsScalar()) error(key, "a key in " + what + " must be a plain name");
        const std::string k = key.Scalar();
        bool known = false;
        for (const auto& a : allowed) known = known || a == k;
        if (!known) error(key, "unknown key '" + k + "' in " + what + " (expected " + join(allowed) + ")");
        if (!seen.insert(k).second) error(key, "duplicate key '" + k + "' in " + what);
        out.emplace_back(key, it->second);
    }
    return out;
}

std::string Loader::scalar(const YAML::Node& node, const std::string& what) const {
    if (!node.IsScalar()) error(node, what + " must be a single value");
    return node.Scalar();
}

long long Loader::integer(const YAML::Node& node, const std::string& what, long long min, long long max) const {
    const std::string s = scalar(node, what);
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    int base = 10;
    if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // The digits, with the sign and the 0x taken off above (from_chars takes neither).
    const char* const first = s.data() + i;
    const char* const last = s.data() + s.size();
    unsigned long long magnitude = 0;
    const auto [end, ec] = std::from_chars(first, last, magnitude, base);
    if (end == first || end != last) error(node, what + " must be a whole number, not '" + s + "'");
    auto out_of_range = [&] {
        error(node, what + " must be between " + std::to_string(min) + " and " + std::to_string(max) + ", not " + s);
    };
    if (ec == std::errc::result_out_of_range || magnitude > static_cast<unsigned long long>(LLONG_MAX)) out_of_range();
    const long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (v < min || v > max) out_of_range();
    return v;
}

bool Loader::boolean(const YAML::Node& node, const std::string& what) const {
    const std::string s = scalar(node, what);
    if (s == "true") return true;
    if (s == "false") return false;
    error(node, what + " must be true or false, not '" + s + "'");
}

vtime Loader::duration(const YAML::Node& node, const std::string& what) const {
    const std::string s = scalar(node, what);
    try {
        return parse_duration(s, time_, BareNumber::Refuse);
    } catch (const DurationError& e) {
        error(node, what + ": " + e.what());
    }
}

TextPattern Loader::text(const YAML::Node& node, const std::string& what, bool regex) const {
    if (node.IsNull() || !node.IsDefined()) error(node, what + " needs a text");
    const std::string s = scalar(node, what);
    if (s.empty()) error(node, what + " needs a text, not an empty one");
    check_length(node, what, s);
    try {
        if (regex) return TextPattern::regular(s, regex_to_bytes(s));
        return TextPattern::literal(s, scenario_text_to_bytes(s));
    } catch (const TextError& e) {
        error(node, what + ": " + e.what());
    } catch (const RegexError& e) {
        error(node, what + ": not a valid regular expression: " + e.what());
    }
}

// Which of the board's serial ports a step is about: 0 is SIO0, the user's terminal.
unsigned Loader::serial_port(const YAML::Node& node, const std::string& keyword) const {
    const std::string s = scalar(node, keyword + " port");
    if (s != "0" && s != "1") error(node, keyword + " port must be 0 (SIO0) or 1 (SIO1), not '" + s + "'");
    return s == "1" ? 1u : 0u;
}

TextPattern Loader::text_step(const YAML::Node& value, const std::string& keyword, bool allow_timeout, vtime* timeout,
                              unsigned* port) {
    if (!value.IsMap()) return text(value, keyword, false);
    std::vector<std::string> allowed{"text", "regex"};
    if (allow_timeout) allowed.push_back("timeout");
    if (port) allowed.push_back("port");
    std::optional<YAML::Node> text_node;
    bool regex = false;
    for (auto& [k, v] : entries(value, keyword, allowed)) {
        const std::string key = k.Scalar();
        if (key == "text") text_node = v;
        else if (key == "regex") regex = boolean(v, keyword + " regex");
        else if (key == "timeout") *timeout = duration(v, keyword + " timeout");
        else if (key == "port") *port = serial_port(v, keyword);
    }
    if (!text_node) error(value, keyword + " needs 'text'");
    return text(*text_node, keyword + " text", regex);
}

void Loader::pin_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits) {
    std::vector<std::string> allowed{"part-id", "name", "pin", "value"};
    if (waits) allowed.push_back("timeout");
    bool have_part = false, have_value = false, have_pin = false;
    for (auto& [k, v] : entries(value, keyword, allowed)) {
        const std::string key = k.Scalar();
        if (key == "part-id") {
            const std::string part = scalar(v, keyword + " part-id");
            if (part != "led") error(v, keyword + ": unknown part '" + part + "' (this board has one part: led)");
            have_part = true;
        } else if (key == "name" || key == "pin") {
            if (have_pin) error(k, keyword + ": give the pin once, as 'name' or as 'pin'");
            const std::string pin = scalar(v, keyword + " " + key);
            if (pin != "A" && pin != "P3.6")
                error(v, keyword + ": the led has no pin '" + pin + "' (its pin is A, the anode, driven by P3.6)");
            have_pin = true;
        } else if (key == "value") {
            const std::string x = scalar(v, keyword + " value");
            if (x == "1" || x == "true") s.value = true;
            else if (x == "0" || x == "false") s.value = false;
            else error(v, keyword + " value must be 0 or 1, not '" + x + "'");
            have_value = true;
        } else if (key == "timeout") {
            s.timeout = duration(v, keyword + " timeout");
        }
    }
    if (!have_part) error(value, keyword + " needs 'part-id: led'");
    if (!have_value) error(value, keyword + " needs 'value' (0 or 1)");
}

void Loader::count_key(Step& s, const YAML::Node& key, const YAML::Node& v, const std::string& keyword, bool waits,
                       bool& have_count, bool& have_range) {
    const std::string k = key.Scalar();
    const auto n = static_cast<std::uint64_t>(
        integer(v, keyword + " " + k, waits ? 1 : 0, static_cast<long long>(COUNT_MAX)));
    if (k == "count") {
        if (have_range) error(key, keyword + " takes 'count' or 'min'/'max', not both");
        s.min_count = s.max_count = n;
        have_count = true;
        return;
    }
    if (have_count) error(key, keyword + " takes 'count' or 'min'/'max', not both");
    // Given a range, what it leaves out is open: {max: 1} allows none.
    if (!have_range) {
        s.min_count = 0;
        s.max_count = ~std::uint64_t{0};
    }
    have_range = true;
    if (k == "min") s.min_count = n;
    else s.max_count = n;
}

void Loader::irq_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits, bool has_event) {
    const std::string irq_range = keyword + " irq";
    if (!has_event) s.irq_event = IrqEvent::Eoi;
    if (value.IsNull()) error(value, keyword + " needs an IRQ, 0 to 15 (the timer is 0, the UART 4, 8 to 15 the slave controller's)");
    if (!value.IsMap()) {
        s.irq = static_cast<int>(integer(value, irq_range, 0, IRQ_INPUTS - 1));
        return;
    }
    std::vector<std::string> allowed{"irq", "count"};
    if (has_event) allowed.push_back("event");
    if (waits) allowed.push_back("timeout");
    else allowed.insert(allowed.end(), {"min", "max"});
    bool have_count = false, have_range = false;
    for (auto& [k, v] : entries(value, keyword, allowed)) {
        const std::string key = k.Scalar();
        if (key == "irq") {
            s.irq = static_cast<int>(integer(v, irq_range, 0, IRQ_INPUTS - 1));
        } else if (key == "event") {
            const std::string e = scalar(v, keyword + " event");
            if (e == "raised") s.irq_event = IrqEvent::Raised;
            else if (e == "acknowledged") s.irq_event = IrqEvent::Acknowledged;
            else if (e == "handled") s.irq_event = IrqEvent::Handled;
            else error(v, keyword + " event must be raised, acknowledged or handled, not '" + e + "' (EOIs are expect-eoi's)");
        } else if (key == "timeout") {
            s.timeout = duration(v, keyword + " timeout");
        } else {
            count_key(s, k, v, keyword, waits, have_count, have_range);
        }
    }
    if (s.irq < 0) error(value, keyword + " needs 'irq', 0 to 15 (the timer is 0, the UART 4, 8 to 15 the slave controller's)");
    if (s.min_count > s.max_count) error(value, keyword + ": min is larger than max");
}

void Loader::port_step(Step& s, const YAML::Node& value, const std::string& keyword, bool waits) {
    if (value.IsNull()) error(value, keyword + " needs a port, such as {port: 0x3F8, value: 0x41}");
    if (!value.IsMap()) {
        s.port = static_cast<std::uint16_t>(integer(value, keyword + " port", 0, 0xFFFF));
        return;
    }
    std::vector<std::string> allowed{"port", "value", "count"};
    if (waits) allowed.push_back("timeout");
    else allowed.insert(allowed.end(), {"min", "max"});
    bool have_port = false, have_count = false, have_range = false;
    for (auto& [k, v] : entries(value, keyword, allowed)) {
        const std::string key = k.Scalar();
        if (key == "port") {
            s.port = static_cast<std::uint16_t>(integer(v, keyword + " port", 0, 0xFFFF));
            have_port = true;
        } else if (key == "value") {
            s.port_value = static_cast<std::uint32_t>(integer(v, keyword + " value", 0, 0xFFFFFFFFll));
        } else if (key == "timeout") {
            s.timeout = duration(v, keyword + " timeout");
        } else {
            count_key(s, k, v, keyword, waits, have_count, have_range);
        }
    }
    if (!have_port) error(value, keyword + " needs 'port' (0 to 0xFFFF)");
    if (s.min_count > s.max_count) error(value, keyword + ": min is larger than max");
}

namespace {

std::string check_names() {
    std::string s;
    for (const Checks::Info& i : Checks::catalogue()) s += (s.empty() ? "" : ", ") + std::string(i.name);
    return s;
}

}  // namespace

bool Loader::since(const YAML::Node& v, const std::string& keyword) const {
    const std::string from = scalar(v, keyword + " since");
    if (from == "start") return true;
    if (from == "previous-step") return false;
    error(v, keyword + " since must be start or previous-step, not '" + from + "'");
}

void Loader::no_checks_step(Step& s, const YAML::Node& value, const std::string& keyword) {
    if (!value.IsDefined() || value.IsNull()) return;
    if (!value.IsMap()) error(value, keyword + " takes nothing, or {since: start} or {since: previous-step}");
    for (auto& [k, v] : entries(value, keyword, {"since"})) s.since_start = since(v, keyword);
}

void Loader::check_step(Step& s, const YAML::Node& value, const std::string& keyword) {
    const auto name = [&](const YAML::Node& v) {
        const std::string n = scalar(v, keyword);
        if (!Checks::known(n)) error(v, keyword + ": no check is named '" + n + "' (the checks: " + check_names() + ")");
        s.check = n;
    };
    if (!value.IsDefined() || value.IsNull()) error(value, keyword + " needs a check's name (" + check_names() + ")");
    if (!value.IsMap()) {
        name(value);
        return;
    }
    for (auto& [k, v] : entries(value, keyword, {"check", "since"})) {
        if (k.Scalar() == "check") name(v);
        else s.since_start = since(v, keyword);
    }
    if (s.check.empty()) error(value, keyword + " needs 'check', a check's name (" + check_names() + ")");
}

void Loader::fill(Step& s, const YAML::Node& value, const std::string& keyword) {
    switch (s.kind) {
    case StepKind::Delay:
        if (!value.IsScalar()) error(value, "delay needs a duration such as 500ms, 2s or 51 ticks");
        s.duration = duration(value, "delay");
        break;
    case StepKind::WaitSerial:
        s.text = text_step(value, keyword, true, &s.timeout, &s.serial_port);
        break;
    case StepKind::ExpectUart:
    case StepKind::ExpectConsole:
        s.text = text_step(value, keyword, false, nullptr);
        break;
    case StepKind::WriteSerial: {
        // yaml-cpp's Node assignment writes through to the node referred to, so the value
        // to type is picked with an optional rather than by reassigning a Node.
        std::optional<YAML::Node> picked;
        if (value.IsMap()) {
            for (auto& [k, v] : entries(value, keyword, {"value", "text", "char-delay", "port"})) {
                const std::string key = k.Scalar();
                if (key == "char-delay") {
                    s.char_delay = duration(v, "write-serial char-delay");
                } else if (key == "port") {
                    s.serial_port = serial_port(v, keyword);
                } else {
                    if (picked) error(k, "write-serial takes 'value' or 'text', not both");
                    picked = v;
                }
            }
            if (!picked) error(value, "write-serial needs 'value' (a text or a list of bytes)");
        } else {
            picked = value;
        }
        const YAML::Node& data = *picked;
        if (data.IsSequence()) {
            if (data.size() == 0) error(data, "write-serial needs at least one byte");
            if (data.size() > SCENARIO_MAX_TEXT)
                error(data, "write-serial: too many bytes (" + std::to_string(data.size()) + "); a step sends at most " +
                                std::to_string(SCENARIO_MAX_TEXT));
            for (const YAML::Node& b : data)
                s.bytes += static_cast<char>(integer(b, "a byte of write-serial", 0, 255));
        } else {
            if (data.IsNull()) error(data, "write-serial needs a text or a list of bytes");
            const std::string t = scalar(data, "write-serial");
            if (t.empty()) error(data, "write-serial needs a text, not an empty one");
            check_length(data, "write-serial", t);
            try {
                s.bytes = scenario_text_to_bytes(t);
            } catch (const TextError& e) {
                error(data, std::string("write-serial: ") + e.what());
            }
        }
        break;
    }
    case StepKind::ExpectPin:
        pin_step(s, value, keyword, false);
        break;
    case StepKind::WaitPin:
        pin_step(s, value, keyword, true);
        break;
    case StepKind::ExpectToggles:
        if (value.IsMap()) {
            bool have_count = false, have_min = false, have_max = false;
            for (auto& [k, v] : entries(value, keyword, {"count", "min", "max"})) {
                const std::string key = k.Scalar();
                const auto n = static_cast<unsigned>(integer(v, "expect-toggles " + key, 0, 1'000'000'000));
                if (key == "count") { s.min_toggles = s.max_toggles = n; have_count = true; }
                if (key == "min") { s.min_toggles = n; have_min = true; }
                if (key == "max") { s.max_toggles = n; have_max = true; }
            }
            if (have_count && (have_min || have_max)) error(value, "expect-toggles takes 'count' or 'min'/'max', not both");
            if (!have_count && !have_min && !have_max) error(value, "expect-toggles needs 'count', 'min' or 'max'");
            if (!have_count && !have_max) s.max_toggles = ~0u;
            if (s.min_toggles > s.max_toggles) error(value, "expect-toggles: min is larger than max");
        } else {
            if (value.IsNull()) error(value, "expect-toggles needs a count");
            s.min_toggles = s.max_toggles = static_cast<unsigned>(integer(value, "expect-toggles", 0, 1'000'000'000));
        }
        break;
    case StepKind::ExpectExit:
        if (value.IsNull()) break;
        if (value.IsMap()) {
            for (auto& [k, v] : entries(value, keyword, {"status", "timeout"})) {
                if (k.Scalar() == "status") s.exit_status = static_cast<int>(integer(v, "expect-exit status", 0, 255));
                else s.timeout = duration(v, "expect-exit timeout");
            }
        } else {
            s.exit_status = static_cast<int>(integer(value, "expect-exit status", 0, 255));
        }
        break;
    case StepKind::WaitIrq: irq_step(s, value, keyword, true, true); break;
    case StepKind::ExpectIrq: irq_step(s, value, keyword, false, true); break;
    case StepKind::ExpectEoi: irq_step(s, value, keyword, false, false); break;
    case StepKind::WaitPortWrite: port_step(s, value, keyword, true); break;
    case StepKind::ExpectPortWrite: port_step(s, value, keyword, false); break;
    case StepKind::ExpectNoChecks: no_checks_step(s, value, keyword); break;
    case StepKind::ExpectCheck: check_step(s, value, keyword); break;
    }
}

namespace {

std::string boards_step_list() {
    std::string list;
    for (const StepSpec& sp : STEP_SPECS)
        if (step_names_a_board(sp.kind)) list += (list.empty() ? "" : ", ") + std::string(sp.keyword);
    return list;
}

}  // namespace

Step Loader::step(const YAML::Node& node) {
    if (!node.IsMap()) error(node, "a step must be a mapping such as 'delay: 500ms' (steps: " + step_list() + ")");
    Step s;
    s.line = node.Mark().line + 1;
    const StepSpec* spec = nullptr;
    YAML::Node value, key_node;   // bound once each: assigned only while still empty
    std::set<std::string> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
        const YAML::Node key = it->first;
        if (!key.IsScalar()) error(key, "a step's key must be a plain name");
        const std::string k = key.Scalar();
        if (!seen.insert(k).second) error(key, "duplicate key '" + k + "' in a step");
        if (k == "name") {
            s.name = scalar(it->second, "a step's name");
            continue;
        }
        if (k == "points") {
            context_ = key.Mark();
            s.points = static_cast<unsigned>(integer(it->second, "a step's points", 0, 1'000'000));
            continue;
        }
        if (k == "hidden") {
            context_ = key.Mark();
            s.hidden = boolean(it->second, "a step's hidden");
            continue;
        }
        if (k == "board") {
            context_ = key.Mark();
            s.board = static_cast<unsigned>(integer(it->second, "a step's board", 1, SCENARIO_MAX_BOARDS));
            continue;
        }
        const StepSpec* found = nullptr;
        for (const StepSpec& sp : STEP_SPECS)
            if (k == sp.keyword) found = &sp;
        if (!found) error(key, "unknown step '" + k + "' (steps: " + step_list() + ")");
        if (spec) error(key, "a step does one thing: found both '" + std::string(spec->keyword) + "' and '" + k + "'");
        spec = found;
        value = it->second;
        key_node = key;
    }
    if (!spec) error(node, "a step needs an action (" + step_list() + ")");
    s.kind = spec->kind;
    context_ = key_node.Mark();
    fill(s, value, spec->keyword);
    s.detail = detail_of(s, value);
    if (s.board != 1 && !step_names_a_board(s.kind))
        error(key_node, std::string("'") + spec->keyword +
                            "' looks at the first board only; board: is for the steps about a board's line, LED and end (" +
                            boards_step_list() + ")");
    return s;
}

void Loader::check_quoted(const YAML::Node& scalar, int outer_column) {
    const YAML::Mark m = scalar.Mark();
    if (m.pos < 0 || static_cast<std::size_t>(m.pos) >= text_.size()) return;
    const std::size_t open = static_cast<std::size_t>(m.pos);
    const char quote = text_[open];
    if (quote != '\'' && quote != '"') return;
    for (std::size_t i = open + 1; i < text_.size(); ++i) {
        const char c = text_[i];
        if (quote == '"' && c == '\\') {
            ++i;
        } else if (c == quote) {
            if (quote == '\'' && i + 1 < text_.size() && text_[i + 1] == '\'') {
                ++i;   // '' is a quote inside single quotes
                continue;
            }
            return;
        } else if (c == '\n' && outer_column >= 0) {
            // A text's later lines sit to the right of the key it belongs to.
            std::size_t j = i + 1;
            while (j < text_.size() && text_[j] == ' ') ++j;
            const bool blank = j >= text_.size() || text_[j] == '\n' || text_[j] == '\r';
            if (!blank && static_cast<int>(j - i - 1) <= outer_column)
                error(m, std::string("the text opened with ") + quote + " here runs on into line " +
                             std::to_string(std::count(text_.begin(), text_.begin() + static_cast<long>(j), '\n') + 1) +
                             " (is its closing " + quote + " missing?)");
        }
    }
    error(m, std::string("the text opened with ") + quote + " here has no closing " + quote);
}

void Loader::check_quotes(const YAML::Node& node, int outer_column) {
    if (node.IsScalar()) {
        check_quoted(node, outer_column);
    } else if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            const int key_column = it->first.Mark().column;
            check_quotes(it->first, outer_column);
            check_quotes(it->second, node.Style() == YAML::EmitterStyle::Flow ? outer_column : key_column);
        }
    } else if (node.IsSequence()) {
        const int column = node.Style() == YAML::EmitterStyle::Flow ? outer_column : node.Mark().column;
        for (const YAML::Node& item : node) check_quotes(item, column);
    }
}

Scenario Loader::load(const std::string& text) {
    YAML::Node root;
    text_ = text;
    if (text.size() > SCENARIO_MAX_BYTES)
        error(YAML::Mark(), "the scenario is " + std::to_string(text.size()) + " bytes long; a scenario has at most " +
                                std::to_string(SCENARIO_MAX_BYTES));
    try {
        std::istringstream in(text);
        YAML::Parser parser(in);
        Screen screen([this](const YAML::Mark& mark, const std::string& message) { error(mark, message); });
        while (parser.HandleNextDocument(screen)) {}
        root = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        error(e.mark, e.msg);
    }
    if (root.IsDefined()) check_quotes(root, -1);
    Scenario sc;
    sc.file = file_;
    if (!root.IsDefined() || root.IsNull()) error(YAML::Mark(), "the scenario is empty (it needs 'version: 1' and 'steps')");
    if (!root.IsMap()) error(root, "a scenario is a mapping with name, version, author and steps");
    bool have_version = false;
    std::optional<YAML::Node> steps_node;
    for (auto& [k, v] : entries(root, "the scenario", {"name", "version", "author", "steps"})) {
        const std::string key = k.Scalar();
        context_ = k.Mark();
        if (key == "name") sc.name = scalar(v, "name");
        else if (key == "author") sc.author = scalar(v, "author");
        else if (key == "version") {
            if (!v.IsScalar() || v.Scalar() != "1")
                error(v, "unsupported version '" + (v.IsScalar() ? v.Scalar() : std::string("?")) + "' (only version 1 exists)");
            have_version = true;
        } else {
            steps_node = v;
            if (!v.IsSequence()) error(v, "'steps' must be a list of steps");
        }
    }
    if (!have_version) error(root, "the scenario needs 'version: 1'");
    if (!steps_node) error(root, "the scenario needs 'steps'");
    const YAML::Node& steps = *steps_node;
    if (steps.size() == 0) error(steps, "'steps' is empty");
    for (const YAML::Node& n : steps) {
        context_ = n.Mark();
        sc.steps.push_back(step(n));
    }
    return sc;
}

}  // namespace

const char* step_keyword(StepKind kind) {
    for (const StepSpec& spec : STEP_SPECS)
        if (spec.kind == kind) return spec.keyword;
    return "?";
}

bool step_names_a_board(StepKind kind) {
    switch (kind) {
    case StepKind::WaitSerial:
    case StepKind::WriteSerial:
    case StepKind::ExpectPin:
    case StepKind::WaitPin:
    case StepKind::ExpectToggles:
    case StepKind::ExpectUart:
    case StepKind::ExpectConsole:
    case StepKind::ExpectExit: return true;
    default: return false;
    }
}

Scenario parse_scenario(const std::string& yaml, const std::string& file_name, const TimeConfig& time) {
    return Loader(file_name, time).load(yaml);
}

Scenario load_scenario(const std::string& path, const TimeConfig& time) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw ScenarioError(path + ": is a directory, not a scenario file");
    // The size is known before anything is read, so a huge file costs nothing.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (!ec && size > SCENARIO_MAX_BYTES)
        throw ScenarioError(path + ": the scenario is " + std::to_string(size) + " bytes long; a scenario has at most " +
                            std::to_string(SCENARIO_MAX_BYTES));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ScenarioError(path + ": cannot open the scenario: " + std::strerror(errno));
    // Read at most one byte past the limit: a file that grew after the check (or a pipe)
    // is refused without being read whole.
    std::string text(SCENARIO_MAX_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) throw ScenarioError(path + ": cannot read the scenario");
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > SCENARIO_MAX_BYTES)
        throw ScenarioError(path + ": the scenario is longer than " + std::to_string(SCENARIO_MAX_BYTES) +
                            " bytes, the most a scenario may have");
    return parse_scenario(text, path, time);
}

}  // namespace exboard
