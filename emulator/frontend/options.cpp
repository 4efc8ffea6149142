#include "frontend/options.h"
#include "text/ascii.h"

#include <CLI/CLI.hpp>

#include <functional>
#include <stdexcept>

#include "machine/duration.h"
#include "cli/option_runs.h"

namespace exboard {

namespace {

const char* const SERIAL_FORMS = "stdio, pty[,link=PATH][,wait=on|off], tcp:[HOST]:PORT[,wait=on|off] or unix:PATH[,wait=on|off]";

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
        case Kind::Pty: return std::string("pty") + (link.empty() ? "" : ",link=" + link) + (wait ? ",wait=on" : "");
        case Kind::Unix: return "unix:" + link + (wait ? ",wait=on" : ",wait=off");
        case Kind::Tcp: break;
    }
    const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return "tcp:" + h + ":" + std::to_string(port) + (wait ? ",wait=on" : ",wait=off");
}

void add_frontend_options(CLI::App& app, FrontendOptions& o, OptionRuns& runs) {
    const char* group = "Serial line and terminal";
    runs.declare(
        app.add_option_function<std::string>(
           "--serial", [&o](const std::string& v) { o.serial = parse_serial_spec(v); },
           "Where the board's serial line goes\n"
           "stdio: this terminal.\n"
           "pty[,link=PATH][,wait=on|off]: a new pseudo-terminal, named on stderr; link= adds a "
           "symbolic link to it, wait=on holds virtual time until a terminal program has opened it.\n"
           "tcp:[HOST]:PORT[,wait=on|off]: a raw TCP server, loopback unless HOST says otherwise, one "
           "client at a time; wait=on, the default, holds virtual time until the first one comes.\n"
           "unix:PATH[,wait=on|off]: the same server on a unix socket.\n"
           "With the line elsewhere, this terminal keeps the status line and the escape key.")
        ->check(checked_by([](const std::string& v) { parse_serial_spec(v); }))
        ->type_name("SPEC")
        ->default_str(o.serial.to_string())
        ->group(group),
        RUN_SINGLE);
    runs.declare(
        app.add_option_function<std::string>(
           "--charset", [&o](const std::string& v) { o.charset = parse_charset(v); },
           "What the line's bytes are: euc-kr, shown and typed as UTF-8; or raw, passed through "
           "both ways")
        ->check(checked_by([](const std::string& v) { parse_charset(v); }))
        ->type_name("euc-kr|raw")
        ->default_str(charset_name(o.charset))
        ->group(group),
        RUN_SINGLE);
    const std::string tokens = LineMap::known_tokens();
    runs.declare(
        app.add_option_function<std::string>(
           "--imap", [&o](const std::string& v) { o.imap = LineMap::parse(v); },
           "Line-ending maps for the line's bytes on their way to the screen, comma-separated "
           "picocom tokens: " + tokens)
        ->check(checked_by([](const std::string& v) { LineMap::parse(v); }))
        ->type_name("MAPS")
        ->default_str(o.imap.to_string())
        ->group(group),
        RUN_SINGLE);
    runs.declare(
        app.add_option_function<std::string>(
           "--omap", [&o](const std::string& v) { o.omap = LineMap::parse(v); },
           "Line-ending maps for typed keys on their way to the line, as for --imap")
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
