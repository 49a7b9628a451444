// How a device model joins the board: its file registers each of its devices' register windows with
// HOST_BOARD_MODEL, and nothing else names it.
//
//     HOST_BOARD_MODEL("uart1", 0x48022000, 0x1000, [] () -> host::RegisterDevice& { return At(1); });
//
// The registration maps the window on the register seam while the program's static objects are set
// up, so every window exists before main or a test body runs, and before any other thread reads the
// seam's table (which it does without a lock). The device function runs then, once: the model's
// state must not depend on the order in which the files' static objects are set up (a state
// created on first use, as every model here does, is safe).
//
// The board's object files are linked whole into every program (host/board is an object library,
// see CMakeLists.txt): a model that only registers itself is not dropped as an unreferenced member
// of a static library would be.
#pragma once
#include <cstdint>

#include "host/regs.h"

namespace host::board {

struct ModelRegistration {
    ModelRegistration(const char* name, uint32_t base, uint32_t size, RegisterDevice& (*device)()) {
        MapRegisters(base, size, &device(), name);
    }
};

}  // namespace host::board

#define HOST_BOARD_MODEL_JOIN2(a, b) a##b
#define HOST_BOARD_MODEL_JOIN(a, b) HOST_BOARD_MODEL_JOIN2(a, b)
#define HOST_BOARD_MODEL(name, base, size, device) \
    static const ::host::board::ModelRegistration HOST_BOARD_MODEL_JOIN(gModel, __LINE__)(name, base, size, device)
