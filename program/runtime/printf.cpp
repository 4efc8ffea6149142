#include "runtime/console.h"

namespace {

constexpr u16 STDOUT_HANDLE = 1;

// Text is gathered in a small buffer on the stack and written with as few system calls as it
// takes; a text up to the buffer's size is one write.
constexpr u16 OUT_BUFFER_SIZE = 80;

struct out_buffer {
    u16 used;
    char bytes[OUT_BUFFER_SIZE];
};

void flush(out_buffer* out)
{
    if (out->used != 0) {
        dos_write(STDOUT_HANDLE, out->bytes, out->used);
        out->used = 0;
    }
}

void put(out_buffer* out, char c)
{
    // Room for CR LF is kept so that a line end is never split across two writes.
    if (out->used > OUT_BUFFER_SIZE - 2) {
        flush(out);
    }
    if (c == '\n') {
        out->bytes[out->used++] = '\r';
    }
    out->bytes[out->used++] = c;
}

}  // namespace

extern "C" int printf(const char* format, ...)
{
    __builtin_va_list args;
    __builtin_va_start(args, format);
    out_buffer out;
    out.used = 0;
    int count = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        char c = *p;
        if (c == '%') {
            if (p[1] == 'c') {
                ++p;
                put(&out, static_cast<char>(__builtin_va_arg(args, int)));
                ++count;
                continue;
            }
            if (p[1] == 's') {
                ++p;
                for (const char* s = __builtin_va_arg(args, const char*); *s != '\0'; ++s) {
                    put(&out, *s);
                    ++count;
                }
                continue;
            }
            if (p[1] == '%') {
                ++p;
            }
        }
        put(&out, c);
        ++count;
    }
    flush(&out);
    __builtin_va_end(args);
    return count;
}
