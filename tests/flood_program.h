// A program for the tests that flood the line, assembled by hand (ORG 100h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace floodtest {

// A program that floods the line: sets the UART's divisor to 1 (with the fastest UART clock,
// 625 kbyte/s), writes `block` `blocks` times through the console, then, when asked, waits for
// a key, and ends with `status`, writing nothing more.
inline std::vector<std::uint8_t> flood_com(std::uint16_t blocks, const std::string& block, bool wait_key, std::uint8_t status) {
    const auto lo = [](std::size_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](std::size_t v) { return static_cast<std::uint8_t>(v >> 8 & 0xFF); };
    std::vector<std::uint8_t> c = {
        0xB0, 0x83, 0xBA, 0xFB, 0x03, 0xEE,   // mov al,83h; mov dx,3FBh; out dx,al  (DLAB on, 8N1)
        0xB0, 0x01, 0xBA, 0xF8, 0x03, 0xEE,   // mov al,1; mov dx,3F8h; out dx,al   (DLL 1)
        0x30, 0xC0, 0x42, 0xEE,               // xor al,al; inc dx; out dx,al        (DLM 0)
        0xB0, 0x03, 0xBA, 0xFB, 0x03, 0xEE,   // mov al,3; mov dx,3FBh; out dx,al   (DLAB off)
        0xBE, lo(blocks), hi(blocks),         // mov si,blocks
    };
    const std::size_t loop = c.size();
    c.insert(c.end(), {0xB4, 0x40, 0xBB, 0x01, 0x00,                    // mov ah,40h; mov bx,1
                       0xB9, lo(block.size()), hi(block.size()),       // mov cx,len
                       0xBA, 0x00, 0x00,                                // mov dx,block (below)
                       0xCD, 0x21, 0x4E, 0x75, 0x00});                  // int 21h; dec si; jnz loop
    const std::size_t dx = c.size() - 7;
    c.back() = static_cast<std::uint8_t>(loop - c.size());
    if (wait_key) c.insert(c.end(), {0xB4, 0x07, 0xCD, 0x21});          // mov ah,07h; int 21h
    c.insert(c.end(), {0xB8, status, 0x4C, 0xCD, 0x21});                // mov ax,4C00h+status; int 21h
    c[dx] = lo(0x100 + c.size());
    c[dx + 1] = hi(0x100 + c.size());
    c.insert(c.end(), block.begin(), block.end());
    return c;
}

}  // namespace floodtest
