// The router mailbox: every received message reaches the router task through it.
#pragma once
#include <stdint.h>

#include <ti/sysbios/knl/Mailbox.h>

#include "bdapl.h"

class BdMail {
public:
    static const uint16_t NUM_MAILBOX_ITENS = 64;

    // Once, from main before the kernel starts; a mailbox that cannot be created is fatal.
    static void Init();
    // Posts without waiting: EC_SUCCESS when posted, EC_FAIL when all 64 entries are taken (the
    // mailbox has then not taken bd).
    static int Post(BD* bd);
    // Waits without limit for the next descriptor: task only (the router's).
    static void Pend(BD** bd);
    // Posts, and when the mailbox is full gives the descriptor back to the pool (the message is
    // dropped). What every producer uses, so that a flood cannot drain the pool.
    static int PostOrDrop(BD* bd);

private:
    static ti_sysbios_knl_Mailbox_Handle mMailboxHandle;
};
