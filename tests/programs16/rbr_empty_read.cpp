// Reads the serial unit's receive buffer with interrupts on and no byte there, without looking
// at LSR first: twice in a loop at its start, and once more after the first key typed has been
// taken by polling. A second key ends it with status 0. The checks name both places, with their
// lines here (the tests look for the comments that mark them). A single read at the start, with
// no byte come yet, would be a set-up's emptying of the buffer, which is no mistake.
asm(R"(
    .section .text.com_entry, "ax", @progbits
    .globl _start
_start:
    movzwl  %sp, %esp
    calll   read_without_looking
    movb    $0x4C, %ah
    int     $0x21
    .previous
)");

namespace {

constexpr unsigned short RBR = 0x3F8, IER = 0x3F9, LSR = 0x3FD;

inline unsigned char in(unsigned short port) {
    unsigned char v;
    asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void out(unsigned short port, unsigned char v) { asm volatile("outb %b0, %w1" : : "a"(v), "Nd"(port)); }

// Polls LSR until a byte is ready, and takes it.
unsigned char wait_key() {
    while (!(in(LSR) & 1)) {
    }
    return in(RBR);
}

}  // namespace

extern "C" unsigned char read_without_looking() {
    const unsigned char ier = in(IER);
    out(IER, 0);   // NUVEK's console would take the bytes
    asm volatile("sti");
    unsigned char got;
    asm volatile("movl $2, %%ecx\n1: inb %w1, %b0\n decl %%ecx\n jnz 1b" : "=a"(got) : "Nd"(RBR) : "ecx");   // first empty read
    asm volatile("" : : "r"(got));
    wait_key();
    asm volatile("inb %w1, %b0" : "=a"(got) : "Nd"(RBR));   // second empty read
    asm volatile("" : : "r"(got));
    wait_key();
    out(IER, ier);
    return 0;
}
