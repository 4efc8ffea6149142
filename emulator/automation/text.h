// Text between people and the serial line, for scenarios and reports. People write UTF-8
// (scenario files, the command line); the board's console speaks EUC-KR. Matching is done on
// the line's own bytes, so what people write is converted to EUC-KR first (text/charset.h
// does the converting), and what the line carried is decoded for display.
#pragma once
#include <stdexcept>
#include <string>
#include <vector>

namespace exboard {

struct TextError : std::invalid_argument { using std::invalid_argument::invalid_argument; };

// UTF-8 to EUC-KR (KS X 1001). ASCII passes unchanged. Throws TextError naming a character
// that EUC-KR cannot hold, or bytes that are not UTF-8.
std::string utf8_to_euckr(const std::string& utf8);

// Scenario text to line bytes: the escapes \n \r \t \0 \\ \" \' and \xNN (one raw byte, not
// converted) are taken out, the rest is converted from UTF-8 to EUC-KR. Throws TextError
// naming a bad escape or character.
std::string scenario_text_to_bytes(const std::string& text);

// For a regular expression: only the UTF-8 characters are converted; backslash sequences are
// left for the regex engine, which knows \n, \r, \t and \xNN itself.
std::string regex_to_bytes(const std::string& pattern);

// Line bytes for people, on one line: EUC-KR decoded to UTF-8, CR LF TAB as \r \n \t, other
// control and undecodable bytes as \xNN, a backslash as \\.
std::string display_bytes(const std::string& bytes);
// The same, in double quotes, shortened to the last `max_bytes` bytes with a leading "...".
std::string quote_bytes(const std::string& bytes, std::size_t max_bytes = 200);

// The last `count` lines of a byte stream (split at LF, CR dropped at line ends), displayed.
// An unfinished last line counts as a line.
std::vector<std::string> last_lines(const std::string& bytes, std::size_t count);

}  // namespace exboard
