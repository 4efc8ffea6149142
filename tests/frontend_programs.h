// Small programs for the board, for the front end's tests, assembled by hand (ORG 100h).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace frontendtest {

// Echo: reads console input (INT 21h AH=07h) and writes each byte back (AH=40h, handle 1)
// until 'q', then writes "bye가\r\n" and exits with status 7.
inline const std::vector<std::uint8_t> ECHO_COM = {
    0xB4, 0x07,              // 0100 mov ah,07h
    0xCD, 0x21,              // 0102 int 21h
    0x3C, 0x71,              // 0104 cmp al,'q'
    0x74, 0x12,              // 0106 je 011Ah
    0xA2, 0x2C, 0x01,        // 0108 mov [012Ch],al
    0xB4, 0x40,              // 010B mov ah,40h
    0xBB, 0x01, 0x00,        // 010D mov bx,1
    0xB9, 0x01, 0x00,        // 0110 mov cx,1
    0xBA, 0x2C, 0x01,        // 0113 mov dx,012Ch
    0xCD, 0x21,              // 0116 int 21h
    0xEB, 0xE6,              // 0118 jmp 0100h
    0xB4, 0x40,              // 011A mov ah,40h
    0xBB, 0x01, 0x00,        // 011C mov bx,1
    0xB9, 0x07, 0x00,        // 011F mov cx,7
    0xBA, 0x2D, 0x01,        // 0122 mov dx,012Dh
    0xCD, 0x21,              // 0125 int 21h
    0xB8, 0x07, 0x4C,        // 0127 mov ax,4C07h
    0xCD, 0x21,              // 012A int 21h
    0x00,                    // 012C the byte read
    'b', 'y', 'e', 0xB0, 0xA1, '\r', '\n',   // 012D
};

// Writes `text` in one call and exits with `status` at once.
inline std::vector<std::uint8_t> writer_com(const std::string& text, std::uint8_t status) {
    std::vector<std::uint8_t> c = {
        0xB4, 0x40,                                   // 0100 mov ah,40h
        0xBB, 0x01, 0x00,                             // 0102 mov bx,1
        0xB9, static_cast<std::uint8_t>(text.size()), static_cast<std::uint8_t>(text.size() >> 8),   // 0105 mov cx,len
        0xBA, 0x12, 0x01,                             // 0108 mov dx,0112h
        0xCD, 0x21,                                   // 010B int 21h
        0xB8, status, 0x4C,                           // 010D mov ax,4C00h+status
        0xCD, 0x21,                                   // 0110 int 21h
    };
    c.insert(c.end(), text.begin(), text.end());      // 0112
    return c;
}

// An undefined instruction (UD2) right at the start.
inline const std::vector<std::uint8_t> FAULT_COM = {0x0F, 0x0B};

}  // namespace frontendtest
