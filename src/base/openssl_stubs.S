/* One entry point per OpenSSL function we call (openssl_symbols.inc): each jumps through its slot of
   vorn_openssl_table, and while the slot is empty first has OpenSSL loaded (openssl.cpp). x86-64
   System V only. */

        .text

/* Loads OpenSSL, keeping every argument register of the call in progress. Called straight from an entry
   point, so the stack is 16-byte aligned here and 7 pushes plus 136 bytes keep it so for the call. */
        .p2align 4
        .type vorn_openssl_load_slow, @function
vorn_openssl_load_slow:
        .cfi_startproc
        pushq %rdi
        .cfi_adjust_cfa_offset 8
        pushq %rsi
        .cfi_adjust_cfa_offset 8
        pushq %rdx
        .cfi_adjust_cfa_offset 8
        pushq %rcx
        .cfi_adjust_cfa_offset 8
        pushq %r8
        .cfi_adjust_cfa_offset 8
        pushq %r9
        .cfi_adjust_cfa_offset 8
        pushq %rax
        .cfi_adjust_cfa_offset 8
        subq $136, %rsp
        .cfi_adjust_cfa_offset 136
        movdqu %xmm0, 0(%rsp)
        movdqu %xmm1, 16(%rsp)
        movdqu %xmm2, 32(%rsp)
        movdqu %xmm3, 48(%rsp)
        movdqu %xmm4, 64(%rsp)
        movdqu %xmm5, 80(%rsp)
        movdqu %xmm6, 96(%rsp)
        movdqu %xmm7, 112(%rsp)
        call vorn_openssl_resolve@PLT
        movdqu 0(%rsp), %xmm0
        movdqu 16(%rsp), %xmm1
        movdqu 32(%rsp), %xmm2
        movdqu 48(%rsp), %xmm3
        movdqu 64(%rsp), %xmm4
        movdqu 80(%rsp), %xmm5
        movdqu 96(%rsp), %xmm6
        movdqu 112(%rsp), %xmm7
        addq $136, %rsp
        .cfi_adjust_cfa_offset -136
        popq %rax
        .cfi_adjust_cfa_offset -8
        popq %r9
        .cfi_adjust_cfa_offset -8
        popq %r8
        .cfi_adjust_cfa_offset -8
        popq %rcx
        .cfi_adjust_cfa_offset -8
        popq %rdx
        .cfi_adjust_cfa_offset -8
        popq %rsi
        .cfi_adjust_cfa_offset -8
        popq %rdi
        .cfi_adjust_cfa_offset -8
        ret
        .cfi_endproc
        .size vorn_openssl_load_slow, .-vorn_openssl_load_slow

/* \@ counts this macro's uses, so it is the function's index in the table. */
        .macro VORN_OPENSSL_ENTRY name
        .globl \name
        .type \name, @function
        .p2align 4
\name:
        .cfi_startproc
        movq vorn_openssl_table+8*\@(%rip), %r11
        testq %r11, %r11
        jz 1f
        jmp *%r11
1:      call vorn_openssl_load_slow
        jmp *vorn_openssl_table+8*\@(%rip)
        .cfi_endproc
        .size \name, .-\name
        .endm

#define VORN_OPENSSL_FN(name) VORN_OPENSSL_ENTRY name
#include "base/openssl_symbols.inc"

        .section .note.GNU-stack,"",@progbits
