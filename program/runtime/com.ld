/* A .COM: one segment, loaded at offset 0x100 behind the PSP; code, constants and data in
   that order, then the zeroed data, which takes no room in the file. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;

    .text : {
        KEEP(*(.text.com_entry))
        *(.text .text.*)
    }

    .rodata : {
        *(.rodata .rodata.*)
    }

    .data : {
        __data_start = .;   /* the emulator's write guard: what lies below is read-only */
        *(.data .data.*)
    }

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }

    /DISCARD/ : {
        *(.comment)
        *(.note .note.*)
        *(.eh_frame .eh_frame_hdr)
    }
}

/* The stack starts at the top of the segment and grows down towards the data; keep it room. */
ASSERT(__bss_end <= 0xF000, "EXAM.COM: code and data leave less than 4 KiB of stack in the segment")
