// exboard --help laid out for the terminal it is read on: the options by group, in an order
// given, each with its names and value on the left and its description in a column beside
// them, every line within the width (only a word longer than the width on a line of its own
// goes past it).
//
//   Serial line and terminal:
//     --escape KEY          The escape key, as picocom takes it (default Ctrl-A); then x
//                           quits, h helps, c toggles local echo.
//                           Interactive only.
//     --trace-filter KINDS  Trace only these kinds: ...
//                           Needs --trace-file.
//
// An option's value is shown by its type name alone (give every option one: CLI11's own,
// such as FLOAT or UINT, say little); its default as "(default X)" at the end of the
// description's first paragraph; what it needs or excludes on lines of their own. A '\n' in
// a description starts a new line, indented as the rest.
#pragma once
#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace exboard {

// The width to lay help out for: the terminal's, when `fd` is one; else $COLUMNS when it
// holds a plausible width (20 to 1000 columns); else 80.
std::size_t help_width(int fd);

// `text` broken at spaces into lines of at most `width` columns (UTF-8 characters); a word
// longer than that has a line to itself. A '\n' ends a line. Runs of spaces are one; no line
// ends in a space. A no-break space (U+00A0) holds two words together and comes out as a space.
std::vector<std::string> wrap_text(const std::string& text, std::size_t width);

class HelpFormatter : public CLI::Formatter {
public:
    // Groups named in `group_order` come first, in that order, then any others in the order
    // their first options were added. `width` 0 asks help_width(1) each time help is made.
    explicit HelpFormatter(std::vector<std::string> group_order, std::size_t width = 0);

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override;

    // One option's entry, at `width` columns, its description starting at `column`.
    static std::string entry(const CLI::Option& option, std::size_t width, std::size_t column);
    // The left side of an entry: "-q, --quiet", "--timeout DURATION", "PROGRAM...".
    static std::string names(const CLI::Option& option);

private:
    std::vector<std::string> group_order_;
    std::size_t width_;
};

}  // namespace exboard
