// A JUnit report read as the report viewers read it (Jenkins' and GitLab's rules): the file
// well-formed XML to a second parser, each testcase's classname split at its last dot into a
// package and a class, the totals recomputed from the cases and compared with the attributes,
// every time a non-negative number.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace junit_checker {

using boost::property_tree::ptree;

// A time attribute in nanoseconds: digits, optionally a point and up to nine more; nothing
// else (a sign, an exponent, a comma) is a number a viewer reads alike everywhere.
inline std::optional<long long> nanoseconds(const std::string& text) {
    const auto point = text.find('.');
    const std::string whole = text.substr(0, point), fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.empty() || whole.size() > 9 || fraction.size() > 9 || (point != std::string::npos && fraction.empty()))
        return std::nullopt;
    for (char c : whole + fraction)
        if (c < '0' || c > '9') return std::nullopt;
    long long ns = std::stoll(whole) * 1'000'000'000LL;
    long long scale = 100'000'000LL;
    for (char c : fraction) {
        ns += (c - '0') * scale;
        scale /= 10;
    }
    return ns;
}

// The program's file name without its folder and extension: what a viewer's class must show.
inline std::string stem_of(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Runs a second XML parser over the file: Python's ElementTree, or xmllint. "" when it is
// well-formed, else what was wrong.
inline std::string second_parser_says(const std::string& path) {
    const auto run = [&](const std::vector<std::string>& argv) -> int {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    const int python = run({"python3", "-c", "import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])", path});
    if (python == 0) return "";
    if (python != 127) return "python3's xml.etree.ElementTree cannot parse it";
    const int xmllint = run({"xmllint", "--noout", path});
    if (xmllint == 0) return "";
    if (xmllint != 127) return "xmllint says it is not well-formed";
    return "neither python3 nor xmllint is there to parse it";
}

struct Counts {
    long long tests = 0, failures = 0, errors = 0, skipped = 0;
};

// What is wrong with the report at `path` as a viewer reads it: empty when nothing is.
inline std::vector<std::string> problems(const std::string& path) {
    std::vector<std::string> bad;
    if (std::string why = second_parser_says(path); !why.empty()) bad.push_back(path + ": " + why);
    ptree tree;
    try {
        boost::property_tree::read_xml(path, tree);
    } catch (const std::exception& e) {
        bad.push_back(std::string("not XML: ") + e.what());
        return bad;
    }
    const auto root = tree.get_child_optional("testsuites");
    if (!root) {
        bad.push_back("no <testsuites> root");
        return bad;
    }
    const auto attribute = [&](const ptree& node, const std::string& what, const std::string& name) {
        const auto v = node.get_optional<std::string>("<xmlattr>." + name);
        if (!v) bad.push_back(what + " has no " + name + " attribute");
        return v ? *v : std::string();
    };
    const auto time_of = [&](const ptree& node, const std::string& what) -> long long {
        const std::string text = attribute(node, what, "time");
        const auto ns = nanoseconds(text);
        if (!ns) bad.push_back(what + ": time=\"" + text + "\" is not a non-negative number of seconds");
        return ns.value_or(0);
    };
    const auto compare = [&](const ptree& node, const std::string& what, const Counts& c) {
        const std::pair<const char*, long long> wanted[] = {
            {"tests", c.tests}, {"failures", c.failures}, {"errors", c.errors}, {"skipped", c.skipped}};
        for (const auto& [name, count] : wanted) {
            const std::string said = attribute(node, what, name);
            if (said != std::to_string(count))
                bad.push_back(what + ": " + name + "=\"" + said + "\" but its cases count " + std::to_string(count));
        }
    };

    // A fault in the writer repeats in every case of a suite: its first case says what it is.
    std::set<std::string> reported;
    const auto once = [&](const std::string& key, const std::string& problem) {
        if (reported.insert(key).second) bad.push_back(problem);
    };
    Counts total;
    long long suites_time = 0;
    std::map<std::string, std::string> program_of_class;   // package.class -> suite (program)
    std::map<std::string, std::string> class_of_program;
    for (const auto& [tag, suite] : *root) {
        if (tag != "testsuite") continue;
        const std::string program = suite.get<std::string>("<xmlattr>.name", "");
        const std::string what = "testsuite \"" + program + "\"";
        const long long suite_time = time_of(suite, what);
        suites_time += suite_time;
        Counts counts;
        for (const auto& [ctag, test] : suite) {
            if (ctag != "testcase") continue;
            const std::string name = test.get<std::string>("<xmlattr>.name", "");
            const std::string case_what = what + " testcase \"" + name + "\"";
            ++counts.tests;
            const std::size_t outcomes = test.count("failure") + test.count("error") + test.count("skipped");
            if (outcomes > 1) once(what + "outcomes", case_what + " has more than one of failure, error and skipped");
            counts.failures += test.count("failure") ? 1 : 0;
            counts.errors += test.count("error") ? 1 : 0;
            counts.skipped += test.count("skipped") ? 1 : 0;
            if (time_of(test, case_what) > suite_time) once(what + "time", case_what + " lasts longer than its suite");
            // Jenkins and GitLab: what is after the last dot is the class, the rest its package.
            const std::string classname = attribute(test, case_what, "classname");
            const auto dot = classname.rfind('.');
            const std::string shown_class = dot == std::string::npos ? classname : classname.substr(dot + 1);
            if (shown_class.find(stem_of(program)) == std::string::npos)
                once(what + "class", case_what + ": classname \"" + classname + "\" shows as class \"" + shown_class +
                              "\", which does not name the program");
            const auto [at, fresh] = program_of_class.emplace(classname, program);
            if (!fresh && at->second != program)
                once(what + "shared", case_what + ": classname \"" + classname + "\" is also that of " + at->second);
            const auto [mine, first] = class_of_program.emplace(program, classname);
            if (!first && mine->second != classname)
                once(what + "mixed", case_what + ": classname \"" + classname + "\" differs from the program's other cases'");
        }
        compare(suite, what, counts);
        total.tests += counts.tests;
        total.failures += counts.failures;
        total.errors += counts.errors;
        total.skipped += counts.skipped;
    }
    compare(*root, "testsuites", total);
    if (time_of(*root, "testsuites") != suites_time) bad.push_back("testsuites: time is not the sum of its suites'");
    return bad;
}

}  // namespace junit_checker
