#include "os/nuvek.h"

namespace {

constexpr u16 DOS_CONSOLE_STATUS = 0x0B00;
constexpr u16 DOS_CONSOLE_READ = 0x0700;
constexpr u16 DOS_SET_VECTOR = 0x2500;
constexpr u16 DOS_GET_VECTOR = 0x3500;
constexpr u16 DOS_WRITE = 0x4000;

}  // namespace

extern "C" u8 dos_console_status()
{
    u16 ax = DOS_CONSOLE_STATUS;
    asm volatile("int $0x21" : "+a"(ax) : : "memory");
    return static_cast<u8>(ax);
}

extern "C" u8 dos_console_read()
{
    u16 ax = DOS_CONSOLE_READ;
    asm volatile("int $0x21" : "+a"(ax) : : "memory");
    return static_cast<u8>(ax);
}

extern "C" void dos_get_vector(u8 number, far_ptr* handler)
{
    u16 ax = DOS_GET_VECTOR | number;
    u16 segment;
    u16 offset;
    // The answer comes in ES:BX; the compiled code relies on ES = DS, so ES is put back.
    asm volatile("pushw %%es\n\t"
                 "int $0x21\n\t"
                 "mov %%es, %w1\n\t"
                 "popw %%es"
                 : "+a"(ax), "=d"(segment), "=b"(offset)
                 :
                 : "memory");
    handler->offset = offset;
    handler->segment = segment;
}

extern "C" void dos_set_vector(u8 number, far_ptr handler)
{
    // The handler's address goes in DS:DX, so DS is lent out for the one call.
    asm volatile("pushw %%ds\n\t"
                 "mov %w2, %%ds\n\t"
                 "int $0x21\n\t"
                 "popw %%ds"
                 :
                 : "a"(static_cast<u16>(DOS_SET_VECTOR | number)), "d"(handler.offset),
                   "b"(handler.segment)
                 : "memory");
}

extern "C" u16 dos_write(u16 handle, const void* bytes, u16 count)
{
    u16 ax = DOS_WRITE;
    asm volatile("int $0x21"
                 : "+a"(ax)
                 : "b"(handle), "c"(count), "d"(bytes)
                 : "memory");
    return ax;
}
