// Unicorn's id of each register (reg.h), for machine/ alone.
#pragma once
#include <unicorn/unicorn.h>

#include "machine/reg.h"

namespace exboard {

inline int unicorn_id(Reg r) {
    static constexpr int ID[REG_COUNT] = {
        UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
        UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI,
        UC_X86_REG_AX,  UC_X86_REG_CX,  UC_X86_REG_DX,  UC_X86_REG_BX,
        UC_X86_REG_SP,  UC_X86_REG_BP,  UC_X86_REG_SI,  UC_X86_REG_DI,
        UC_X86_REG_EIP, UC_X86_REG_IP,  UC_X86_REG_EFLAGS, UC_X86_REG_FLAGS,
        UC_X86_REG_ES,  UC_X86_REG_CS,  UC_X86_REG_SS,  UC_X86_REG_DS,
        UC_X86_REG_FS,  UC_X86_REG_GS,
    };
    return ID[static_cast<unsigned>(r)];
}

}  // namespace exboard
