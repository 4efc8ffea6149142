// Small helpers for the ASCII words of command lines and settings (option values, key names,
// map tokens), which compare without case. Bytes outside A-Z are left as they are, so UTF-8
// passes through unchanged.
#pragma once
#include <string>

namespace exboard {

inline std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace exboard
