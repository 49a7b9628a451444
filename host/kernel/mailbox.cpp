// Mailboxes of the host kernel: a ring of fixed-size slots on the board heap, with one semaphore
// counting the waiting messages and one counting the free slots.
#include <cstring>

#include <ti/sysbios/knl/Mailbox.h>
#include <ti/sysbios/knl/Semaphore.h>

#include "kernel_state.h"

using namespace host::k;

struct ti_sysbios_knl_Mailbox_Object {
    size_t msgSize;
    unsigned numMsgs;
    unsigned head;
    unsigned count;
    uint8_t* buffer;
    ti_sysbios_knl_Semaphore_Object* dataSem;  // one count per waiting message
    ti_sysbios_knl_Semaphore_Object* freeSem;  // one count per free slot
};

extern "C" {

void ti_sysbios_knl_Mailbox_Params_init(ti_sysbios_knl_Mailbox_Params* prms) {
    std::memset(prms, 0, sizeof(*prms));
    prms->instance = &prms->__iprms;
}

ti_sysbios_knl_Mailbox_Handle ti_sysbios_knl_Mailbox_create(xdc_SizeT msgSize, xdc_UInt numMsgs,
                                                            const ti_sysbios_knl_Mailbox_Params*,
                                                            xdc_runtime_Error_Block* eb) {
    if (msgSize == 0 || numMsgs == 0) {
        return CreateFailed(eb, 1, "Mailbox_create: bad size");
    }
    // The message buffer comes from the board heap, as on the target.
    void* buffer = BoardHeapAlloc(msgSize * numMsgs, 8);
    if (!buffer) {
        return CreateFailed(eb, 2, "Mailbox_create: out of memory");
    }
    host::HostScope hs;
    auto* m = new ti_sysbios_knl_Mailbox_Object;
    K().objects.push_back(m);
    m->msgSize = msgSize;
    m->numMsgs = numMsgs;
    m->head = 0;
    m->count = 0;
    m->buffer = static_cast<uint8_t*>(buffer);
    m->dataSem = ti_sysbios_knl_Semaphore_create(0, nullptr, nullptr);
    m->freeSem = ti_sysbios_knl_Semaphore_create((xdc_Int)numMsgs, nullptr, nullptr);
    return m;
}

xdc_Bool ti_sysbios_knl_Mailbox_post__E(ti_sysbios_knl_Mailbox_Handle m, xdc_Ptr msg, xdc_UInt32 timeout) {
    if (!ti_sysbios_knl_Semaphore_pend__E(m->freeSem, timeout)) return FALSE;
    unsigned slot = (m->head + m->count) % m->numMsgs;
    std::memcpy(m->buffer + slot * m->msgSize, msg, m->msgSize);
    m->count++;
    ti_sysbios_knl_Semaphore_post__E(m->dataSem);
    return TRUE;
}

xdc_Bool ti_sysbios_knl_Mailbox_pend__E(ti_sysbios_knl_Mailbox_Handle m, xdc_Ptr msg, xdc_UInt32 timeout) {
    if (!ti_sysbios_knl_Semaphore_pend__E(m->dataSem, timeout)) return FALSE;
    std::memcpy(msg, m->buffer + m->head * m->msgSize, m->msgSize);
    m->head = (m->head + 1) % m->numMsgs;
    m->count--;
    ti_sysbios_knl_Semaphore_post__E(m->freeSem);
    return TRUE;
}

xdc_Int ti_sysbios_knl_Mailbox_getNumPendingMsgs__E(ti_sysbios_knl_Mailbox_Handle m) {
    return (xdc_Int)m->count;
}

}  // extern "C"
