#include "frontend/status_line.h"

#include <locale.h>
#include <wchar.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "text/charset.h"
#include "machine/hex.h"

namespace exboard {

namespace {

const char* const RESET = "\x1b[0m";
const char* const SAVE_CURSOR = "\x1b" "7";      // DECSC: position and attributes
const char* const RESTORE_CURSOR = "\x1b" "8";   // DECRC
const char* const ERASE_LINE = "\x1b[2K";
const char* const ERASE_BELOW = "\x1b[J";   // from the cursor to the end of the screen

// Attributes of the bar and of the fields that stand out on it.
struct Palette {
    const char* bar;
    const char* lit;       // the lamp when lit
    const char* dark;      // the lamp when dark
    const char* alert;     // overruns
    const char* note;
};
const Palette COLOUR = {"\x1b[0;97;44m", "\x1b[1;93;44m", "\x1b[0;37;44m", "\x1b[1;91;44m", "\x1b[1;97;44m"};
const Palette PLAIN = {"\x1b[0;7m", "\x1b[0;1;7m", "\x1b[0;7m", "\x1b[0;1;7m", "\x1b[0;1;7m"};

// One run of text drawn with one set of attributes.
struct Piece {
    std::string text;
    const char* attributes;   // nullptr: the bar's
};
using Field = std::vector<Piece>;

// The next character of `s` from `i`; bytes that are no UTF-8 count as U+FFFD, one column.
char32_t next_codepoint(const std::string& s, std::size_t& i) {
    const Utf8Step step = utf8_step(reinterpret_cast<const std::uint8_t*>(s.data()) + i, s.size() - i);
    i += step.length;
    return step.ok ? step.codepoint : 0xFFFD;
}

// Columns a character takes, as the C library's wcwidth() has them (East Asian wide two,
// combining marks and controls none), read in a UTF-8 locale of our own: the process's
// locale is left as it is.
unsigned codepoint_width(char32_t cp) {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!utf8) return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) ? 0 : 1;
    const locale_t before = uselocale(utf8);
    const int w = wcwidth(static_cast<wchar_t>(cp));
    uselocale(before);
    return w < 0 ? 0 : static_cast<unsigned>(w);
}

// The longest start of `text` that fits in `columns`.
std::string fit(const std::string& text, unsigned columns) {
    unsigned used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        const unsigned w = codepoint_width(next_codepoint(text, next));
        if (used + w > columns) break;
        used += w;
        i = next;
    }
    return text.substr(0, i);
}

unsigned field_width(const Field& f) {
    unsigned w = 0;
    for (const Piece& p : f) w += display_width(p.text);
    return w;
}

std::string owner(VectorOwner who, std::uint32_t at, bool compact) {
    switch (who) {
        case VectorOwner::Nuvek: return compact ? "N" : "NUVEK";
        case VectorOwner::Program: return compact ? "P" : "program";
        case VectorOwner::Other: break;
    }
    return compact ? "?" : hex_far(static_cast<std::uint16_t>(at >> 16), static_cast<std::uint16_t>(at));
}

std::vector<Field> board_fields(const BoardStatus& s, bool compact, const Palette& pal) {
    std::vector<Field> fields;
    const char* lamp_attr = s.led_lit ? pal.lit : pal.dark;
    if (compact) fields.push_back({{s.led_lit ? "[*]" : "[ ]", lamp_attr}});
    else fields.push_back({{"[", nullptr}, {s.led_lit ? "*" : " ", lamp_attr}, {s.led_lit ? "] LED on" : "] LED off", nullptr}});

    char buf[64];
    std::snprintf(buf, sizeof buf, compact ? "t%llu" : "tick %llu", static_cast<unsigned long long>(s.ticks));
    fields.push_back({{buf, nullptr}});
    std::snprintf(buf, sizeof buf, compact ? "%.2fs" : "%.2f s", s.seconds);
    fields.push_back({{buf, nullptr}});
    const char* sep = compact ? ":" : " ";
    fields.push_back({{std::string(compact ? "0C" : "0Ch") + sep + owner(s.vector_0c, s.vector_0c_at, compact), nullptr}});
    fields.push_back({{std::string(compact ? "1C" : "1Ch") + sep + owner(s.vector_1c, s.vector_1c_at, compact), nullptr}});
    const std::string irq = "IRQ" + std::to_string(s.irq);
    fields.push_back({{irq + (compact ? (s.irq4_masked ? ":m" : ":u") : (s.irq4_masked ? " masked" : " unmasked")), nullptr}});
    fields.push_back({{(compact ? "IER" : "IER ") + hex(s.ier, 2), nullptr}});
    std::snprintf(buf, sizeof buf, compact ? "OE%lu" : "overruns %lu", static_cast<unsigned long>(s.overruns));
    fields.push_back({{buf, s.overruns ? pal.alert : nullptr}});
    if (s.checks) {
        std::snprintf(buf, sizeof buf, compact ? "CK%llu" : "checks %llu", static_cast<unsigned long long>(s.checks));
        fields.push_back({{buf, pal.alert}});
    }
    return fields;
}

std::string assemble(const std::vector<Field>& fields, const char* separator, unsigned columns,
                     const Palette& pal) {
    std::string out = pal.bar;
    unsigned used = 0;
    auto put = [&](const std::string& text, const char* attributes) {
        const std::string shown = fit(text, columns - used);
        if (shown.empty()) return;
        if (attributes) out += attributes;
        out += shown;
        if (attributes) out += pal.bar;
        used += display_width(shown);
    };
    put(" ", nullptr);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) put(separator, nullptr);
        for (const Piece& p : fields[i]) put(p.text, p.attributes);
    }
    out.append(columns - used, ' ');
    out += RESET;
    return out;
}

unsigned total_width(const std::vector<Field>& fields, const char* separator) {
    unsigned w = 1;   // the leading space
    for (std::size_t i = 0; i < fields.size(); ++i) w += field_width(fields[i]) + (i ? display_width(separator) : 0);
    return w;
}

// A note or hint shows as text, whatever it holds: control bytes become '?'.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return text;
}

std::string position(unsigned row, unsigned col) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\x1b[%u;%uH", row, col);
    return buf;
}

}  // namespace

bool colour_wanted(const char* no_color_env) { return no_color_env == nullptr || *no_color_env == '\0'; }

bool colour_wanted() { return colour_wanted(std::getenv("NO_COLOR")); }

unsigned display_width(const std::string& text) {
    unsigned w = 0;
    for (std::size_t i = 0; i < text.size();) w += codepoint_width(next_codepoint(text, i));
    return w;
}

std::string render_status(const BoardStatus& status, unsigned columns, bool colour, const std::string& hint) {
    const Palette& pal = colour ? COLOUR : PLAIN;
    const Field note = {{printable(status.note), pal.note}};
    const Field hint_field = {{printable(hint), nullptr}};

    // From the richest form down: long forms with the note and the hint, long forms with the
    // note, short forms with the note (cut if need be), short forms, then fields left out
    // from the right, then whatever fits.
    struct Try {
        std::vector<Field> fields;
        const char* separator;
        bool may_cut_last = false;   // the last field (the note) may be cut to fit
    };
    const bool has_note = !status.note.empty();
    const std::vector<Field> full = board_fields(status, false, pal);
    const std::vector<Field> compact = board_fields(status, true, pal);
    auto plus = [](std::vector<Field> fields, const Field& f) {
        fields.push_back(f);
        return fields;
    };
    std::vector<Try> tries;
    const std::vector<Field> full_note = has_note ? plus(full, note) : full;
    if (!hint.empty()) tries.push_back({plus(full_note, hint_field), " | "});
    tries.push_back({full_note, " | "});
    if (has_note) tries.push_back({plus(compact, note), " ", true});
    tries.push_back({compact, " "});
    std::vector<Field> fewer = compact;
    while (fewer.size() > 1) {
        fewer.pop_back();
        tries.push_back({fewer, " "});
    }
    constexpr unsigned NOTE_MIN = 8;   // a note cut shorter than this says nothing
    for (const Try& t : tries) {
        if (total_width(t.fields, t.separator) <= columns) return assemble(t.fields, t.separator, columns, pal);
        if (t.may_cut_last) {
            std::vector<Field> rest(t.fields.begin(), t.fields.end() - 1);
            if (total_width(rest, t.separator) + display_width(t.separator) + NOTE_MIN <= columns)
                return assemble(t.fields, t.separator, columns, pal);
        }
    }
    return assemble(tries.back().fields, " ", columns, pal);   // the lamp, cut to fit
}

StatusLine::StatusLine(TerminalSize size, bool colour, std::string hint)
    : size_(size), colour_(colour), hint_(std::move(hint)) {}

std::string StatusLine::set_region() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\x1b[1;%ur", size_.rows - 1);
    // Setting the region homes the cursor; keep it where it was.
    return std::string(SAVE_CURSOR) + buf + RESTORE_CURSOR;
}

std::string StatusLine::draw(const std::string& text) const {
    return std::string(SAVE_CURSOR) + position(size_.rows, 1) + RESET + ERASE_LINE + text + RESTORE_CURSOR;
}

std::string StatusLine::reserve() const {
    if (!shown()) return "";
    // LF then cursor up: from the bottom row this scrolls the screen one line and leaves the
    // cursor on the row above, in the same column; anywhere else it goes nowhere.
    return "\n\x1b[A" + set_region();
}

std::string StatusLine::setup(const BoardStatus& status) {
    if (!shown()) return "";
    drawn_ = render_status(status, size_.cols - 1, colour_, hint_);
    return reserve() + draw(drawn_);
}

std::string StatusLine::teardown() const {
    if (!shown()) return "";
    return std::string(SAVE_CURSOR) + "\x1b[r" + position(size_.rows, 1) + RESET + ERASE_LINE + RESTORE_CURSOR;
}

std::string StatusLine::update(const BoardStatus& status) {
    if (!shown()) return "";
    std::string text = render_status(status, size_.cols - 1, colour_, hint_);
    if (text == drawn_) return "";
    drawn_ = std::move(text);
    return draw(drawn_);
}

std::string StatusLine::redraw(const BoardStatus& status) {
    if (!shown()) return "";
    drawn_ = render_status(status, size_.cols - 1, colour_, hint_);
    return draw(drawn_);
}

std::string StatusLine::resize(TerminalSize size, const BoardStatus& status) {
    size_ = size;
    // The whole screen scrolls until the new region is set (a resize may have left any region).
    std::string out = std::string(SAVE_CURSOR) + "\x1b[r" + RESTORE_CURSOR;
    if (!shown()) {
        drawn_.clear();
        return out;   // no room: the whole screen scrolls again
    }
    // The old line may be anywhere below the cursor by now: cut off, pushed up with the rows
    // above it, or wrapped over two rows or more by a terminal that rewraps its lines when it
    // narrows (and joined again, somewhere, when it widens). It is never above the cursor,
    // which the board's output keeps in the rows above the line. So: off the bottom row if
    // the terminal left the cursor there (the screen scrolls one line, taking the cursor's
    // text with it), then everything below the cursor's row is erased; the board's output
    // stands there only when a program has moved the cursor up over its own text.
    out += "\n\x1b[A";
    out += std::string(SAVE_CURSOR) + "\r\n" + ERASE_BELOW + RESTORE_CURSOR;
    out += set_region();
    drawn_ = render_status(status, size_.cols - 1, colour_, hint_);
    return out + draw(drawn_);
}

}  // namespace exboard
