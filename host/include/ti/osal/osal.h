// OS abstraction of the driver packages: interrupt registration. Start-up or task code; neither
// call blocks. A registered routine runs in interrupt context (see Task.h for what it may call).
#pragma once
#include <stdint.h>

typedef void* HwiP_Handle;
// An interrupt handler; it receives the argument given at registration.
typedef void (*Osal_IsrRoutine)(uintptr_t* arg);

typedef enum {
    OSAL_INT_SUCCESS = 0,
    OSAL_INT_ERR_INVALID_PARAMS = -1,
    OSAL_INT_ERR_HWICREATE = -2,
} OsalInterruptRetCode_e;

typedef struct {
    const char* name;         // for debugging; may be NULL
    int32_t corepacEventNum;  // the event routed to the interrupt line
    int32_t intVecNum;        // the interrupt line
    Osal_IsrRoutine isrRoutine;
    uintptr_t arg;      // handed to the routine
    uint32_t priority;  // interrupt priority (0x20 by the firmware's convention)
    uint32_t triggerSensitivity;
    int32_t enableIntr;  // enable the interrupt when registered (1, the default)
} OsalInterruptCoreConfig_t;

typedef struct {
    OsalInterruptCoreConfig_t corepacConfig;
} OsalRegisterIntrParams_t;

// Fills the record with its defaults: no routine, no line, priority 0x20, enabled.
void Osal_RegisterInterrupt_initParams(OsalRegisterIntrParams_t* params);
// Registers the routine on the record's line: OSAL_INT_SUCCESS with a handle in *hwiPHandlePtr;
// OSAL_INT_ERR_INVALID_PARAMS for no record, no routine or a line outside the board's, and
// OSAL_INT_ERR_HWICREATE for a line already taken, each with *hwiPHandlePtr NULL.
OsalInterruptRetCode_e Osal_RegisterInterrupt(OsalRegisterIntrParams_t* params, HwiP_Handle* hwiPHandlePtr);
