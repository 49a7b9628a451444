// Mailboxes: a fixed number of fixed-size messages, copied in and out, first in first out.
// Mailboxes live for the whole run (there is no delete). Where a call may be made: see Task.h.
#pragma once
#include <ti/sysbios/BIOS.h>
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Mailbox_Object* ti_sysbios_knl_Mailbox_Handle;

struct ti_sysbios_knl_Mailbox_Params {
    xdc_runtime_IInstance_Params* instance;
    xdc_runtime_IInstance_Params __iprms;
};

// Fills the record with the defaults. Anywhere.
extern "C" void ti_sysbios_knl_Mailbox_Params_init(ti_sysbios_knl_Mailbox_Params* prms);
// A mailbox of `numMsgs` slots of `msgSize` bytes, taken from the default heap. Anywhere. A size
// or count of 0 ("Mailbox_create: bad size") and a full heap ("Mailbox_create: out of memory")
// return NULL with the error block set, or abort without one.
extern "C" ti_sysbios_knl_Mailbox_Handle ti_sysbios_knl_Mailbox_create(xdc_SizeT msgSize, xdc_UInt numMsgs,
                                                                       const ti_sysbios_knl_Mailbox_Params* prms,
                                                                       xdc_runtime_Error_Block* eb);
// Copies `msgSize` bytes from `msg` into the next slot: TRUE when posted, FALSE when the mailbox
// stayed full for `timeout` ticks (0: FALSE at once when full). The mailbox copies its own message
// size: `msg` must point at that many bytes. Waiting for room blocks as Semaphore_pend does, with
// its aborts (text "Semaphore_pend would block outside a task"); timeout 0 is allowed anywhere.
extern "C" xdc_Bool ti_sysbios_knl_Mailbox_post__E(ti_sysbios_knl_Mailbox_Handle mbx, xdc_Ptr msg, xdc_UInt32 timeout);
// Copies the oldest message into `msg` (`msgSize` bytes): TRUE when taken, FALSE when the mailbox
// stayed empty for `timeout` ticks. Blocks and aborts as post does.
extern "C" xdc_Bool ti_sysbios_knl_Mailbox_pend__E(ti_sysbios_knl_Mailbox_Handle mbx, xdc_Ptr msg, xdc_UInt32 timeout);
// The number of messages waiting. Anywhere.
extern "C" xdc_Int ti_sysbios_knl_Mailbox_getNumPendingMsgs__E(ti_sysbios_knl_Mailbox_Handle mbx);
