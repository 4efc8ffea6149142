/* A .COM: one segment, loaded at offset 0x100 behind the PSP; code, constants and data in
   that order, then the zeroed data, which takes no room in the file. The boundaries are named
   for tools that look at the program from outside (a map of the segment; the emulator's write
   guard, which treats everything below __data_start as read-only). */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;

    .text : {
        __text_start = .;
        KEEP(*(.text.com_entry))
        *(.text .text.*)
        __text_end = .;
    }

    .rodata : {
        __rodata_start = .;
        *(.rodata .rodata.*)
        __rodata_end = .;
    }

    .data : {
        __data_start = .;
        *(.data .data.*)
        __data_end = .;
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
