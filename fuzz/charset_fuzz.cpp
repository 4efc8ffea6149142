// Typed text and the screen: UTF-8 keys -> EUC-KR line bytes -> UTF-8 on the screen. The input
// is both typed text and, as it stands, line bytes. Whatever it is:
//   - each converter gives the same output and the same counts whether the stream comes whole,
//     cut once at any byte, or byte by byte;
//   - the screen's text is valid UTF-8;
//   - what the encoder put on the line decodes with no replacement character, and typing that
//     text again gives the same line bytes (C1 controls aside: see below).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/charset.h"

using namespace exboard;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (t & 0x3F);
        }
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

struct Encoded { std::string line; std::uint64_t rejected; };

Encoded encode_cut(const std::string& typed, std::size_t cut) {
    KeyEncoder e;
    std::string line = e.encode(typed.substr(0, cut));
    line += e.encode(typed.substr(cut));
    e.flush();
    return {line, e.rejected_total()};
}

struct Decoded { std::string screen; std::uint64_t replaced; };

Decoded decode_cut(const std::string& bytes, std::size_t cut) {
    LineDecoder d;
    std::string screen = d.decode(bytes.substr(0, cut));
    screen += d.decode(bytes.substr(cut));
    screen += d.flush();
    return {screen, d.replaced()};
}

Decoded decode_bytewise(const std::string& bytes) {
    LineDecoder d;
    std::string screen;
    for (char c : bytes) screen += d.decode(std::string(1, c));
    screen += d.flush();
    return {screen, d.replaced()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;   // every cut is tried: keep each run short
    const std::string input(reinterpret_cast<const char*>(data), size);

    // Typed text.
    const Encoded whole = encode_cut(input, input.size());
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        const Encoded part = encode_cut(input, cut);
        check(part.line == whole.line && part.rejected == whole.rejected);
    }
    const Decoded shown = decode_cut(whole.line, whole.line.size());
    check(valid_utf8(shown.screen));
    // C1 controls (U+0080-U+009F) go on the line as the bytes 0x80-0x9F, which the screen
    // shows as U+FFFD; everything else the encoder sends comes back as it was typed.
    const bool c1 = std::any_of(whole.line.begin(), whole.line.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x80 && static_cast<unsigned char>(c) <= 0xA0;
    });
    if (!c1) {
        check(shown.replaced == 0);
        check(encode_cut(shown.screen, shown.screen.size()).line == whole.line);
    }

    // Line bytes.
    const Decoded screen = decode_cut(input, input.size());
    check(valid_utf8(screen.screen));
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        const Decoded part = decode_cut(input, cut);
        check(part.screen == screen.screen && part.replaced == screen.replaced);
    }
    const Decoded bytewise = decode_bytewise(input);
    check(bytewise.screen == screen.screen && bytewise.replaced == screen.replaced);
    return 0;
}
