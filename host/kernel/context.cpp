// Task contexts: a small switch routine for x86-64 and 32-bit ARM (callee-saved registers and the
// stack pointer; no signal mask, so a switch makes no system call), ucontext elsewhere (or with
// VEX2_FORCE_UCONTEXT defined, to try the portable path).
#include "context.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define VEX2_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define VEX2_TSAN 1
#endif

#if !defined(VEX2_FORCE_UCONTEXT) && (defined(__x86_64__) || (defined(__arm__) && defined(__ARM_FP)))
#define VEX2_OWN_SWITCH 1
extern "C" void vex2_ctx_switch(void** save, void* sp);
extern "C" void vex2_ctx_entry();
#else
#include <ucontext.h>
#endif

#if defined(VEX2_OWN_SWITCH) && defined(__x86_64__)
// Saves rbp, rbx, r12-r15 and the SSE and x87 control words on the old stack, stores its stack
// pointer, loads the new one and restores the same from there. A new context's frame holds its
// entry function in r13 and the argument in r12, and returns into vex2_ctx_entry.
asm(R"(
    .text
    .globl vex2_ctx_switch
    .type vex2_ctx_switch, @function
vex2_ctx_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size vex2_ctx_switch, .-vex2_ctx_switch
    .globl vex2_ctx_entry
    .type vex2_ctx_entry, @function
vex2_ctx_entry:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size vex2_ctx_entry, .-vex2_ctx_entry
)");
#elif defined(VEX2_OWN_SWITCH)
// r4-r12 and lr on the old stack (ten words keep it 8-byte aligned), then d8-d15; a new
// context's frame holds the argument in r4, its entry function in r5 and vex2_ctx_entry in lr.
asm(R"(
    .text
    .syntax unified
    .arm
    .globl vex2_ctx_switch
    .type vex2_ctx_switch, %function
vex2_ctx_switch:
    push {r4-r12, lr}
    vpush {d8-d15}
    str sp, [r0]
    mov sp, r1
    vpop {d8-d15}
    pop {r4-r12, pc}
    .size vex2_ctx_switch, .-vex2_ctx_switch
    .globl vex2_ctx_entry
    .type vex2_ctx_entry, %function
vex2_ctx_entry:
    mov r0, r4
    blx r5
    udf #0
    .size vex2_ctx_entry, .-vex2_ctx_entry
)"
#if defined(__thumb__)
    "\n    .thumb\n"
#endif
);
#endif

namespace host::k {

namespace {

// The context that handed the CPU over, for the sanitizer's bookkeeping on the other side.
Context* gFrom = nullptr;

#if !defined(VEX2_OWN_SWITCH)
struct Start {
    void (*entry)(void*);
    void* arg;
};
Start* gStarting = nullptr;
void UcontextEntry() {
    Start s = *gStarting;
    s.entry(s.arg);
}
#endif

void BeforeSwitch(Context* from, Context* to, bool exiting) {
    gFrom = from;
#if !defined(VEX2_OWN_SWITCH)
    if (to->sp) {  // a context's first switch: its entry and argument
        gStarting = static_cast<Start*>(to->sp);
        to->sp = nullptr;
    }
#endif
#if defined(VEX2_ASAN)
    __sanitizer_start_switch_fiber(exiting ? nullptr : &from->fakeStack, to->stackLow, to->stackSize);
#else
    (void)exiting;
    (void)to;
#endif
#if defined(VEX2_TSAN)
    if (!from->tsanFiber) from->tsanFiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(to->tsanFiber, 0);
#endif
}

void AfterSwitch(Context* self) {
#if defined(VEX2_ASAN)
    const void* low = nullptr;
    size_t size = 0;
    __sanitizer_finish_switch_fiber(self ? self->fakeStack : nullptr, &low, &size);
    // The thread's own stack becomes known at its first switch.
    if (gFrom && gFrom->stackSize == 0) {
        gFrom->stackLow = const_cast<void*>(low);
        gFrom->stackSize = size;
    }
#else
    (void)self;
#endif
}

void Jump(Context* from, Context* to) {
#if defined(VEX2_OWN_SWITCH)
    vex2_ctx_switch(&from->sp, to->sp);
#else
    if (!from->ucontext) from->ucontext = new ucontext_t;
    swapcontext(static_cast<ucontext_t*>(from->ucontext), static_cast<ucontext_t*>(to->ucontext));
#endif
}

}  // namespace

bool ContextInit(Context* c, size_t stackSize, void (*entry)(void*), void* arg) {
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    stackSize = (stackSize + page - 1) / page * page;
    void* map = mmap(nullptr, stackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) return false;
    mprotect(map, page, PROT_NONE);  // an overflow faults instead of writing into another stack
    c->stackLow = static_cast<char*>(map) + page;
    c->stackSize = stackSize;
    uintptr_t top = (reinterpret_cast<uintptr_t>(c->stackLow) + stackSize) & ~(uintptr_t)15;
#if defined(VEX2_OWN_SWITCH) && defined(__x86_64__)
    auto* frame = reinterpret_cast<uint64_t*>(top) - 8;
    for (int i = 0; i < 8; ++i) frame[i] = 0;
    frame[0] = 0x1F80 | ((uint64_t)0x037F << 32);  // default SSE and x87 control words
    frame[3] = reinterpret_cast<uint64_t>(entry);  // r13
    frame[4] = reinterpret_cast<uint64_t>(arg);    // r12
    frame[7] = reinterpret_cast<uint64_t>(&vex2_ctx_entry);
    c->sp = frame;
#elif defined(VEX2_OWN_SWITCH)
    auto* frame = reinterpret_cast<uint32_t*>(top) - 26;
    for (int i = 0; i < 26; ++i) frame[i] = 0;
    frame[16] = reinterpret_cast<uint32_t>(arg);              // r4
    frame[17] = reinterpret_cast<uint32_t>(entry);            // r5
    frame[25] = reinterpret_cast<uint32_t>(&vex2_ctx_entry);  // lr
    c->sp = frame;
#else
    (void)top;
    auto* uc = new ucontext_t;
    getcontext(uc);
    uc->uc_stack.ss_sp = c->stackLow;
    uc->uc_stack.ss_size = stackSize;
    uc->uc_link = nullptr;
    makecontext(uc, UcontextEntry, 0);
    c->ucontext = uc;
    c->sp = new Start{entry, arg};
#endif
#if defined(VEX2_TSAN)
    c->tsanFiber = __tsan_create_fiber(0);
#endif
    return true;
}

void ContextSwitch(Context* from, Context* to) {
    BeforeSwitch(from, to, false);
    Jump(from, to);
    AfterSwitch(from);
}

void ContextExit(Context* from, Context* to) {
    BeforeSwitch(from, to, true);
    Jump(from, to);
    std::abort();
}

void ContextStarted() {
    AfterSwitch(nullptr);
}

}  // namespace host::k
