// Mailboxes: a fixed number of fixed-size messages, copied in and out, first in first out.
#pragma once
#include <ti/sysbios/BIOS.h>
#include <xdc/runtime/Error.h>

typedef struct ti_sysbios_knl_Mailbox_Object* ti_sysbios_knl_Mailbox_Handle;

struct ti_sysbios_knl_Mailbox_Params {
    xdc_runtime_IInstance_Params* instance;
    xdc_runtime_IInstance_Params __iprms;
};

extern "C" void ti_sysbios_knl_Mailbox_Params_init(ti_sysbios_knl_Mailbox_Params* prms);
extern "C" ti_sysbios_knl_Mailbox_Handle ti_sysbios_knl_Mailbox_create(xdc_SizeT msgSize, xdc_UInt numMsgs,
                                                                       const ti_sysbios_knl_Mailbox_Params* prms,
                                                                       xdc_runtime_Error_Block* eb);
extern "C" xdc_Bool ti_sysbios_knl_Mailbox_post__E(ti_sysbios_knl_Mailbox_Handle mbx, xdc_Ptr msg, xdc_UInt32 timeout);
extern "C" xdc_Bool ti_sysbios_knl_Mailbox_pend__E(ti_sysbios_knl_Mailbox_Handle mbx, xdc_Ptr msg, xdc_UInt32 timeout);
extern "C" xdc_Int ti_sysbios_knl_Mailbox_getNumPendingMsgs__E(ti_sysbios_knl_Mailbox_Handle mbx);
