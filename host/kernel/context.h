// Task contexts of the host kernel: each task runs on a stack of its own on the one board thread,
// and a task switch is a call that saves the callee-saved registers and the stack pointer of one
// context and loads those of another. The sanitizers are told of every switch.
#pragma once
#include <cstddef>

namespace host::k {

struct Context {
    void* sp = nullptr;        // saved stack pointer while the context does not run
    void* stackLow = nullptr;  // lowest usable byte of the stack (null: the thread's own stack)
    size_t stackSize = 0;
    void* fakeStack = nullptr;  // AddressSanitizer's record of the context's fake frames
    void* tsanFiber = nullptr;  // ThreadSanitizer's fiber of the context
    void* ucontext = nullptr;   // fallback switch (architectures without our routine)
};

// Prepares `c` to run `entry(arg)` on a fresh stack of `stackSize` bytes (with a guard page below
// it) at its first switch. `entry` never returns: it ends with ContextExit.
bool ContextInit(Context* c, size_t stackSize, void (*entry)(void*), void* arg);
// Saves the running context in `from` and runs `to`; returns when another context switches back.
void ContextSwitch(Context* from, Context* to);
// Leaves the running context for good and runs `to`.
[[noreturn]] void ContextExit(Context* from, Context* to);
// The first thing a context's entry function calls.
void ContextStarted();

}  // namespace host::k
