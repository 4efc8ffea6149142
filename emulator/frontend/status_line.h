// The status line on the terminal's bottom row: what the board shows, redrawn when it changes.
//
//  [*] LED on | tick 1234 | 12.34 s | 0Ch program | 1Ch NUVEK | IRQ4 unmasked | IER 01 | overruns 0 | checks 2 | <note> | <hint>
//
// (the checks' count only once they have reported something: the monitor's `checks` lists them)
//
// The rows above it are a scroll region, so the board's output scrolls there and never over
// the status line. Drawing saves and restores the cursor (and the attributes with it), so the
// program's own output is never disturbed. On a narrow terminal the line falls back to short
// forms and then leaves fields out from the right; it never wraps. The last column is left
// empty, so a terminal that draws some glyph wider than expected still does not wrap.
// Nothing of the board's output is erased, but on a resize: then the rows below the cursor
// go, where a terminal may have left pieces of the old line (a program that moves the cursor
// up and leaves text below it loses that text when the window changes size).
//
// Colour unless NO_COLOR is set (to anything but ""): then only reverse video and bold.
#pragma once
#include <cstdint>
#include <string>

#include "board/snapshot.h"
#include "frontend/terminal.h"

namespace exboard {

// What the status line shows; the session fills it from the board's snapshot.
struct BoardStatus {
    bool led_lit = false;
    std::uint64_t ticks = 0;
    double seconds = 0;                   // virtual time
    VectorOwner vector_0c = VectorOwner::Nuvek, vector_1c = VectorOwner::Nuvek;
    std::uint32_t vector_0c_at = 0, vector_1c_at = 0;   // segment << 16 | offset, shown for Other
    // The serial port on the screen (SIO0's unless the user switched): its IRQ, whether the
    // PIC masks it, its UART's interrupt enable register and overruns.
    int irq = 4;
    bool irq4_masked = false;
    std::uint8_t ier = 0;                 // UART interrupt enable register
    std::uint32_t overruns = 0;
    std::uint64_t checks = 0;             // reports of the checks so far (shown when any)
    std::string note;                     // a word from the session ("local echo on", ...), UTF-8
};

// Whether colour may be used: NO_COLOR unset or empty.
bool colour_wanted(const char* no_color_env);
bool colour_wanted();   // reads the environment

// Columns that UTF-8 `text` takes on a terminal: East Asian wide characters (Hangul, CJK, ...)
// two, combining marks none, others one.
unsigned display_width(const std::string& text);

// The status text for exactly `columns` columns (padded with spaces), with attributes and a
// reset at the end, but no cursor movement. `hint` ("Ctrl-A h: help") goes last, when room.
std::string render_status(const BoardStatus& status, unsigned columns, bool colour,
                          const std::string& hint = "");

// The bottom row of a terminal of a given size, kept up to date. Methods return the bytes to
// write; the caller writes them.
class StatusLine {
public:
    StatusLine(TerminalSize size, bool colour, std::string hint = "");

    // A terminal with fewer than two rows has no room for one; all methods then return "".
    bool shown() const { return size_.rows >= 2 && size_.cols >= 2; }
    TerminalSize size() const { return size_; }

    // Makes the rows above the bottom one the scroll region, first moving the cursor up off
    // the bottom row if it is there (the screen scrolls one line then), and draws the line.
    std::string setup(const BoardStatus& status);
    // Only the scroll region part of setup(), without drawing: what to write when raw mode
    // comes back after a suspend (the caller redraws then).
    std::string reserve() const;
    // Gives the whole screen back as scroll region and blanks the status row. The cursor stays
    // where the board's output left it; nothing else on the screen changes.
    std::string teardown() const;
    // Redraws when what would be shown differs from what is; "" otherwise.
    std::string update(const BoardStatus& status);
    // Redraws whatever is shown (after a resume, or when the screen may have been disturbed).
    std::string redraw(const BoardStatus& status);
    // After the terminal's size changed (to `size`, or back to what it was): erases what may
    // be left of the old line, which the terminal may have cut, moved or rewrapped, anywhere
    // below the cursor's row; sets the new region and draws.
    std::string resize(TerminalSize size, const BoardStatus& status);

private:
    std::string draw(const std::string& text) const;
    std::string set_region() const;

    TerminalSize size_;
    bool colour_;
    std::string hint_;
    std::string drawn_;   // the text now on the bottom row
};

}  // namespace exboard
