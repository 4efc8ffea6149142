#include "frontend/help_format.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace exboard {

namespace {

constexpr std::size_t NARROWEST = 20;
constexpr std::size_t WIDEST = 1000;
const std::string NO_BREAK = "\xC2\xA0";   // U+00A0

// Columns taken on the screen: a UTF-8 character is one, whatever its bytes.
std::size_t columns(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find('\n', start);
        lines.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return lines;
        start = at + 1;
    }
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : sep) + p;
    return out;
}

// "--trace-file": an option as another option's description names it.
std::string called(const CLI::Option& option) {
    if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
    if (!option.get_snames().empty()) return "-" + option.get_snames().front();
    return option.get_name();
}

std::string names_of(const std::set<CLI::Option*>& options) {
    std::vector<std::string> names;
    for (const CLI::Option* o : options) names.push_back(called(*o));
    std::sort(names.begin(), names.end());
    if (names.size() <= 1) return join(names, "");
    const std::string last = names.back();
    names.pop_back();
    return join(names, ", ") + " and " + last;
}

// The lines of `text` wrapped at `width`, each after `indent` spaces.
void put_wrapped(std::string& out, const std::string& text, std::size_t width, std::size_t indent = 0) {
    for (const std::string& line : wrap_text(text, width > indent ? width - indent : 1))
        out += (line.empty() ? "" : std::string(indent, ' ') + line) + "\n";
}

}  // namespace

std::size_t help_width(int fd) {
    winsize size{};
    if (isatty(fd) && ::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return std::max<std::size_t>(size.ws_col, NARROWEST);
    if (const char* env = std::getenv("COLUMNS")) {
        const std::string text = env;
        if (!text.empty() && text.size() <= 4 &&
            std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
            const std::size_t n = std::stoul(text);
            if (n >= NARROWEST && n <= WIDEST) return n;
        }
    }
    return 80;
}

std::vector<std::string> wrap_text(const std::string& text, std::size_t width) {
    std::vector<std::string> lines;
    for (const std::string& paragraph : split_lines(text)) {
        std::string line;
        std::size_t start = 0;
        bool any = false;
        while (start <= paragraph.size()) {
            std::size_t end = paragraph.find(' ', start);
            if (end == std::string::npos) end = paragraph.size();
            const std::string word = paragraph.substr(start, end - start);
            start = end + 1;
            if (word.empty()) continue;
            if (!any) {
                line = word;
                any = true;
            } else if (columns(line) + 1 + columns(word) <= width) {
                line += " " + word;
            } else {
                lines.push_back(line);
                line = word;
            }
        }
        lines.push_back(line);
    }
    for (std::string& line : lines)
        for (std::size_t at; (at = line.find(NO_BREAK)) != std::string::npos;) line.replace(at, NO_BREAK.size(), " ");
    return lines;
}

HelpFormatter::HelpFormatter(std::vector<std::string> group_order, std::size_t width)
    : group_order_(std::move(group_order)), width_(width) {}

std::string HelpFormatter::names(const CLI::Option& option) {
    if (option.get_positional()) {
        std::string name = option.get_name(true);
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return option.get_items_expected_max() > 1 ? name + "..." : name;
    }
    std::vector<std::string> names;
    for (const std::string& s : option.get_snames()) names.push_back("-" + s);
    for (const std::string& l : option.get_lnames()) names.push_back("--" + l);
    std::string left = join(names, ", ");
    if (option.get_type_size_max() > 0 && !option.get_type_name().empty()) left += " " + option.get_type_name();
    return left;
}

std::string HelpFormatter::entry(const CLI::Option& option, std::size_t width, std::size_t column) {
    const std::size_t room = width > column ? width - column : 1;
    std::vector<std::string> paragraphs = split_lines(option.get_description());
    const std::string fallback = option.get_default_str();
    if (!fallback.empty() && option.get_type_size_max() > 0) {
        std::string& first = paragraphs.front();
        // "(default 5)" kept on one line where it fits; a longer value may break after its
        // first word.
        const std::size_t space = fallback.find(' ');
        const std::string held = "(default " + fallback.substr(0, space) + (space == std::string::npos ? ")" : "");
        first += (first.empty() ? "" : " ") + ("(default" + (columns(held) <= room ? NO_BREAK : " ") + fallback + ")");
    }
    if (!option.get_needs().empty()) paragraphs.push_back("Needs " + names_of(option.get_needs()) + ".");
    if (!option.get_excludes().empty()) paragraphs.push_back("Not with " + names_of(option.get_excludes()) + ".");
    const std::vector<std::string> text = wrap_text(join(paragraphs, "\n"), room);

    const std::string left = names(option);
    std::string out;
    std::size_t from = 0;
    if (text.size() == 1 && text.front().empty()) {
        out = "  " + left + "\n";   // nothing to say beside the names
        from = 1;
    } else if (2 + columns(left) + 2 <= column) {
        out = "  " + left + std::string(column - 2 - columns(left), ' ') + text.front() + "\n";
        from = 1;
    } else {
        // Too long for the column: the names on lines of their own, the description below.
        // (Only on a very narrow screen do the names themselves wrap; their next lines go in further.)
        const std::vector<std::string> lines = wrap_text(left, width > 4 ? width - 4 : 1);
        for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? "  " : "    ") + lines[i] + "\n";
    }
    for (std::size_t i = from; i < text.size(); ++i) out += (text[i].empty() ? "" : std::string(column, ' ') + text[i]) + "\n";
    return out;
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const {
    const std::size_t width = width_ ? width_ : help_width(STDOUT_FILENO);
    // The descriptions' column: two fifths of the width, and no further in than most names need.
    const std::size_t column = std::clamp<std::size_t>(width * 2 / 5, 8, 28);

    std::string out;
    if (!app->get_description().empty()) {
        put_wrapped(out, app->get_description(), width);
        out += "\n";
    }
    std::string usage = "Usage: " + name;
    if (!app->get_options([](const CLI::Option* o) { return o->nonpositional(); }).empty()) usage += " [OPTIONS]";
    for (const CLI::Option* p : app->get_options([](const CLI::Option* o) { return o->get_positional(); }))
        usage += " " + names(*p);
    put_wrapped(out, usage, width);

    std::vector<std::string> groups;
    const std::vector<std::string> present = app->get_groups();
    for (const std::string& g : group_order_)
        if (std::find(present.begin(), present.end(), g) != present.end()) groups.push_back(g);
    for (const std::string& g : present)
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    for (const std::string& group : groups) {
        if (group.empty()) continue;   // hidden
        const auto options = app->get_options([&group](const CLI::Option* o) { return o->get_group() == group; });
        if (options.empty()) continue;
        out += "\n";
        put_wrapped(out, group + ":", width);
        for (const CLI::Option* o : options) out += entry(*o, width, column);
    }
    if (!app->get_footer().empty()) {
        out += "\n";
        put_wrapped(out, app->get_footer(), width);
    }
    return out;
}

}  // namespace exboard
