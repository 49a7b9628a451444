// Interrupt registration of the driver packages' OS abstraction, over the host kernel's interrupt
// lines.
#include <ti/osal/osal.h>

#include <cstring>

#include "host/kernel.h"

namespace {

// One entry per interrupt line: the routine and argument that Dispatch calls. A null routine marks
// the line as free.
struct Registration {
    Osal_IsrRoutine routine;
    uintptr_t arg;
};

// Indexed by line number. As a static array it starts zeroed, so every line starts free.
Registration gRegistrations[host::kNumIrqs];

// The host kernel calls this with the line number that Osal_RegisterInterrupt gave it. It calls
// the stored routine with the stored argument, cast back to a pointer.
void Dispatch(uintptr_t line) {
    Registration& r = gRegistrations[line];
    r.routine(reinterpret_cast<uintptr_t*>(r.arg));
}

}  // namespace

void Osal_RegisterInterrupt_initParams(OsalRegisterIntrParams_t* params) {
    std::memset(params, 0, sizeof(*params));
    // A vector number of -1 fails the range check in Osal_RegisterInterrupt, so the caller must
    // choose a line.
    params->corepacConfig.corepacEventNum = -1;
    params->corepacConfig.intVecNum = -1;
    params->corepacConfig.priority = 0x20;
    params->corepacConfig.enableIntr = 1;
}

OsalInterruptRetCode_e Osal_RegisterInterrupt(OsalRegisterIntrParams_t* params, HwiP_Handle* hwiPHandlePtr) {
    if (hwiPHandlePtr == nullptr) return OSAL_INT_ERR_INVALID_PARAMS;
    *hwiPHandlePtr = nullptr;
    if (params == nullptr || params->corepacConfig.isrRoutine == nullptr) return OSAL_INT_ERR_INVALID_PARAMS;
    int line = params->corepacConfig.intVecNum;
    if (line < 0 || line >= host::kNumIrqs) return OSAL_INT_ERR_INVALID_PARAMS;
    if (gRegistrations[line].routine != nullptr) return OSAL_INT_ERR_HWICREATE;  // the line is taken
    // The entry is filled before IrqRegister so that Dispatch finds it if the line fires at once.
    // On failure it is emptied again so the line can be taken later.
    gRegistrations[line] = {params->corepacConfig.isrRoutine, params->corepacConfig.arg};
    if (!host::IrqRegister(line, Dispatch, (uintptr_t)line)) {
        gRegistrations[line] = {nullptr, 0};
        return OSAL_INT_ERR_HWICREATE;
    }
    *hwiPHandlePtr = &gRegistrations[line];
    return OSAL_INT_SUCCESS;
}
