#include "frontend/options.h"
#include "text/ascii.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "machine/duration.h"
#include "cli/option_runs.h"

namespace exboard {

namespace {

const char* const SERIAL_FORMS =
    "stdio, pty[,link=PATH][,wait=on|off], tcp:[HOST]:PORT[,wait=on|off], unix:PATH[,wait=on|off], none or cable";

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

[[noreturn]] void bad(const std::string& text, const std::string& why) {
    throw std::invalid_argument("'" + text + "': " + why);
}

bool parse_on_off(const std::string& text, const std::string& key, const std::string& value) {
    const std::string v = ascii_lower(value);
    if (v == "on" || v == "yes" || v == "true" || v == "1") return true;
    if (v == "off" || v == "no" || v == "false" || v == "0") return false;
    bad(text, key + " takes on or off, not '" + value + "'");
}

std::uint16_t parse_port(const std::string& text, const std::string& port) {
    if (port.empty()) bad(text, "no port (tcp:[HOST]:PORT)");
    if (!all_digits(port) || port.size() > 5 || std::stoul(port) > 65535)
        bad(text, "port '" + port + "' is not a number from 0 to 65535");
    return static_cast<std::uint16_t>(std::stoul(port));
}

// A CLI11 check that runs `parse` and gives its complaint as the error.
CLI::Validator checked_by(std::function<void(const std::string&)> parse) {
    return CLI::Validator(
        [parse](std::string& value) -> std::string {
            try {
                parse(value);
            } catch (const std::exception& e) {
                return e.what();
            }
            return {};
        },
        "");
}

// One `key[=value]` option of a serial line: wait and nowait are common to every kind; `other`
// handles the rest and returns false for a key it does not know, which is then refused with
// `known` saying what the kind takes.
template <typename Other>
void parse_line_options(const std::string& text, const std::vector<std::string>& parts, const char* kind,
                        const char* known, SerialSpec& spec, Other other) {
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& opt = parts[i];
        const std::size_t eq = opt.find('=');
        const bool has_value = eq != std::string::npos;
        const std::string key = ascii_lower(opt.substr(0, eq));
        const std::string value = has_value ? opt.substr(eq + 1) : "";
        if (key == "wait") spec.wait = has_value ? parse_on_off(text, "wait", value) : true;
        else if (key == "nowait" && !has_value) spec.wait = false;
        else if (!other(key, value, has_value))
            bad(text, "unknown " + std::string(kind) + " option '" + opt + "' (" + kind + " takes " + known + ")");
    }
}

}  // namespace

SerialSpec parse_serial_spec(const std::string& text) {
    const std::vector<std::string> parts = split(text, ',');
    const std::string head = parts[0];
    const std::string kind = ascii_lower(head.substr(0, head.find(':')));
    SerialSpec spec;

    if (kind == "stdio" && head.size() == 5) {
        spec.kind = SerialSpec::Kind::Stdio;
        if (parts.size() > 1) bad(text, "stdio takes no options");
        return spec;
    }
    if ((kind == "none" && head.size() == 4) || (kind == "cable" && head.size() == 5)) {
        spec.kind = kind == "none" ? SerialSpec::Kind::None : SerialSpec::Kind::Cable;
        if (parts.size() > 1) bad(text, kind + " takes no options");
        return spec;
    }
    if (kind == "pty" && head.size() == 3) {
        spec.kind = SerialSpec::Kind::Pty;
        spec.wait = false;   // as QEMU's pty: the kernel keeps the output for whoever opens it
        parse_line_options(text, parts, "pty", "link=PATH and wait=on|off", spec,
                           [&](const std::string& key, const std::string& value, bool has_value) {
                               if (key != "link") return false;
                               if (!has_value || value.empty()) bad(text, "link= needs a path");
                               spec.link = value;
                               return true;
                           });
        return spec;
    }
    if (kind == "unix") {
        spec.kind = SerialSpec::Kind::Unix;
        if (head.size() < 6 || head[4] != ':') bad(text, "unix needs a path: unix:PATH");
        spec.link = head.substr(5);
        parse_line_options(text, parts, "unix", "wait=on|off", spec,
                           [](const std::string& key, const std::string&, bool) { return key == "server"; });
        return spec;
    }
    if (kind == "tcp" && head.size() > 3 && head[3] == ':') {
        spec.kind = SerialSpec::Kind::Tcp;
        const std::string where = head.substr(4);
        if (where.empty()) bad(text, "no port (tcp:[HOST]:PORT)");
        if (where[0] == '[') {
            const std::size_t close = where.find(']');
            if (close == std::string::npos) bad(text, "'[' without ']' around the host");
            spec.host = where.substr(1, close - 1);
            if (spec.host.empty()) bad(text, "empty host in brackets");
            if (close + 1 >= where.size() || where[close + 1] != ':') bad(text, "no port after ']' (tcp:[HOST]:PORT)");
            spec.port = parse_port(text, where.substr(close + 2));
        } else if (all_digits(where)) {
            spec.port = parse_port(text, where);
        } else {
            const std::size_t colon = where.rfind(':');
            if (colon == std::string::npos) bad(text, "no port (tcp:[HOST]:PORT)");
            spec.host = where.substr(0, colon);
            spec.port = parse_port(text, where.substr(colon + 1));
        }
        parse_line_options(text, parts, "tcp", "wait=on|off", spec,
                           [&](const std::string& key, const std::string& value, bool has_value) {
                               if (key != "server") return false;
                               if (has_value && !parse_on_off(text, "server", value))
                                   bad(text, "server=off: only a listening server is offered");
                               return true;
                           });
        return spec;
    }
    if (kind == "tcp") bad(text, "tcp needs a port: tcp:[HOST]:PORT");
    bad(text, "not a serial line; use " + std::string(SERIAL_FORMS));
}

std::string SerialSpec::to_string() const {
    switch (kind) {
        case Kind::Stdio: return "stdio";
        case Kind::None: return "none";
        case Kind::Cable: return "cable";
        case Kind::Pty: return std::string("pty") + (link.empty() ? "" : ",link=" + link) + (wait ? ",wait=on" : "");
        case Kind::Unix: return "unix:" + link + (wait ? ",wait=on" : ",wait=off");
        case Kind::Tcp: break;
    }
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "tcp:" + h + ":" + std::to_string(port) + (wait ? ",wait=on" : ",wait=off");
}

namespace {

// The lines of the ports as --serial gave them, checked together: a cable joins the two ports,
// so the other port's line is the cable as well.
void set_serial_lines(FrontendOptions& o, const std::vector<std::string>& values) {
    std::vector<SerialSpec> specs;
    for (const std::string& v : values) specs.push_back(parse_serial_spec(v));
    const bool cable = std::any_of(specs.begin(), specs.end(), [](const SerialSpec& s) { return s.kind == SerialSpec::Kind::Cable; });
    if (cable && specs.size() == 1) specs.push_back(specs[0]);   // SIO0 on the cable: SIO1 is its other end
    if (cable && (specs[0].kind != SerialSpec::Kind::Cable || specs[1].kind != SerialSpec::Kind::Cable)) {
        const unsigned other = specs[0].kind == SerialSpec::Kind::Cable ? 1 : 0;
        throw std::invalid_argument("a cable joins SIO0 and SIO1, so SIO" + std::to_string(other) +
                                    "'s line cannot also be " + specs[other].to_string() +
                                    " (give --serial cable once, or for both ports)");
    }
    o.serial = specs[0];
    if (specs.size() > 1) o.sio1.serial = specs[1];
}

}  // namespace

void add_frontend_options(CLI::App& app, FrontendOptions& o, OptionRuns& runs) {
    const char* group = "Serial line and terminal";
    runs.declare(
        app.add_option_function<std::vector<std::string>>(
           "--serial",
           [&o](const std::vector<std::string>& v) {
               if (v.size() > FRONTEND_PORTS)
                   throw CLI::ValidationError("--serial", "given " + std::to_string(v.size()) +
                                                              " times; the board has two serial ports, SIO0 (the first "
                                                              "--serial) and SIO1 (a second)");
               try {
                   set_serial_lines(o, v);
               } catch (const std::invalid_argument& e) {
                   throw CLI::ValidationError("--serial", e.what());
               }
           },
           "Where a serial port's line goes: the first --serial is SIO0's (the console's), a second SIO1's\n"
           "stdio: this terminal (SIO0's default; with both ports here, the terminal shows one at a time "
           "and the escape key and p switches).\n"
           "pty[,link=PATH][,wait=on|off]: a new pseudo-terminal, named on stderr; link= adds a "
           "symbolic link to it, wait=on holds virtual time until a terminal program has opened it.\n"
           "tcp:[HOST]:PORT[,wait=on|off]: a raw TCP server, loopback unless HOST says otherwise, one "
           "client at a time; wait=on, the default, holds virtual time until the first one comes.\n"
           "unix:PATH[,wait=on|off]: the same server on a unix socket.\n"
           "none: nothing there (SIO1's default).\n"
           "cable: a null-modem cable to the board's other port.\n"
           "With no port's line here, this terminal keeps the status line and the escape key.")
        ->expected(1)
        ->allow_extra_args(false)   // one value an occurrence: the program's path is not the second
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(checked_by([](const std::string& v) { parse_serial_spec(v); }))
        ->type_name("SPEC")
        ->default_str(o.serial.to_string())
        ->group(group),
        RUN_SINGLE);
    // The line's settings, given once for each port like --serial.
    auto each_port = [&o](const char* name, auto parse, auto store) {
        return [&o, name, parse, store](const std::vector<std::string>& values) {
            if (values.size() > FRONTEND_PORTS)
                throw CLI::ValidationError(name, "given " + std::to_string(values.size()) +
                                                     " times; the board has two serial ports, SIO0 (the first) and SIO1 "
                                                     "(a second)");
            for (unsigned i = 0; i < values.size(); ++i) store(o, i, parse(values[i]));
        };
    };
    runs.declare(
        app.add_option_function<std::vector<std::string>>(
           "--charset",
           each_port("--charset", [](const std::string& v) { return parse_charset(v); },
                     [](FrontendOptions& f, unsigned i, Charset c) { (i == 0 ? f.charset : f.sio1.charset) = c; }),
           "What the line's bytes are: euc-kr, shown and typed as UTF-8; or raw, passed through "
           "both ways. A second --charset is SIO1's")
        ->expected(1)
        ->allow_extra_args(false)   // one value an occurrence: the program's path is not the second
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(checked_by([](const std::string& v) { parse_charset(v); }))
        ->type_name("euc-kr|raw")
        ->default_str(charset_name(o.charset))
        ->group(group),
        RUN_SINGLE);
    const std::string tokens = LineMap::known_tokens();
    runs.declare(
        app.add_option_function<std::vector<std::string>>(
           "--imap",
           each_port("--imap", [](const std::string& v) { return LineMap::parse(v); },
                     [](FrontendOptions& f, unsigned i, LineMap m) { (i == 0 ? f.imap : f.sio1.imap) = m; }),
           "Line-ending maps for the line's bytes on their way to the screen, comma-separated "
           "picocom tokens: " + tokens + ". A second --imap is SIO1's")
        ->expected(1)
        ->allow_extra_args(false)   // one value an occurrence: the program's path is not the second
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(checked_by([](const std::string& v) { LineMap::parse(v); }))
        ->type_name("MAPS")
        ->default_str(o.imap.to_string())
        ->group(group),
        RUN_SINGLE);
    runs.declare(
        app.add_option_function<std::vector<std::string>>(
           "--omap",
           each_port("--omap", [](const std::string& v) { return LineMap::parse(v); },
                     [](FrontendOptions& f, unsigned i, LineMap m) { (i == 0 ? f.omap : f.sio1.omap) = m; }),
           "Line-ending maps for typed keys on their way to the line, as for --imap")
        ->expected(1)
        ->allow_extra_args(false)   // one value an occurrence: the program's path is not the second
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(checked_by([](const std::string& v) { LineMap::parse(v); }))
        ->type_name("MAPS")
        ->default_str(o.omap.to_string())
        ->group(group),
        RUN_SINGLE);
    runs.declare(
        app.add_option_function<std::string>(
           "--escape", [&o](const std::string& v) { o.escape_key = parse_escape_key(v); },
           "The escape key, as picocom takes it (a is Ctrl-A) or as Ctrl-X, ^X or a code; then x "
           "quits, h helps, c toggles local echo, \\ (or b) sends a break, m runs a monitor command, "
           "the escape key again sends it")
        ->check(checked_by([](const std::string& v) { parse_escape_key(v); }))
        ->type_name("KEY")
        ->default_str(key_name(o.escape_key))
        ->group(group),
        RUN_SESSION);
    runs.declare(
        app.add_flag("--echo", o.local_echo, "Start with local echo on (the escape key and c toggle it)")
        ->group(group),
        RUN_SESSION);
    runs.declare(
        app.add_flag_callback(
           "--no-status", [&o] { o.status_line = false; },
           "No status line on the terminal's bottom row (LED, ticks, virtual time, vectors, UART); "
           "its notes come on stderr as *** lines instead. It silences nothing else: the checks' "
           "[exboard] lines are -q's.")
        ->group(group),
        RUN_SESSION, "Interactive only, on a terminal (there is no status line when standard output is not one).");

    group = "Piped input";
    const auto duration_check = checked_by([](const std::string& v) { parse_duration(v, TimeConfig{}, BareNumber::Milliseconds); });
    runs.declare(
        app.add_option("--key-interval", o.key_interval,
                   "Virtual time from one key of standard input to the next, as a typist would leave "
                   "it (the experiments look for input every half second); a bare number is "
                   "milliseconds, 0 types back to back at line rate")
        ->check(duration_check)
        ->type_name("DURATION")
        ->capture_default_str()
        ->group(group),
        RUN_PIPED);
    runs.declare(
        app.add_option("--idle-exit", o.idle_exit,
                   "Once standard input has all been typed, stop with exit status 42 a program that "
                   "stays this long with nothing on the line either way")
        ->check(duration_check)
        ->type_name("DURATION")
        ->capture_default_str()
        ->group(group),
        RUN_PIPED, "Piped runs without checks only (with them, --timeout ends the run).");
}

}  // namespace exboard
