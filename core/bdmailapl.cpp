static const char _MODULE_[] = "../bdmailapl";

#include "bdmailapl.h"

#include "bdpoolapl.h"

ti_sysbios_knl_Mailbox_Handle BdMail::mMailboxHandle = nullptr;

void BdMail::Init() {
    // On the board a message is one 4-byte BD pointer; here it is the host's pointer size.
    mMailboxHandle = ti_sysbios_knl_Mailbox_create(sizeof(BD*), NUM_MAILBOX_ITENS, nullptr, nullptr);
    if (mMailboxHandle == nullptr) exmFatalError(EC_ERROR_MAILBOX_CREATION, _MODULE_, _MODULE_, 65);
}

int BdMail::Post(BD* bd) {
    return ti_sysbios_knl_Mailbox_post__E(mMailboxHandle, &bd, 0) ? EC_SUCCESS : EC_FAIL;
}

void BdMail::Pend(BD** bd) {
    ti_sysbios_knl_Mailbox_pend__E(mMailboxHandle, bd, ti_sysbios_BIOS_WAIT_FOREVER);
}

int BdMail::PostOrDrop(BD* bd) {
    int result = Post(bd);
    if (result != EC_SUCCESS) BdPool::Put(bd);
    return result;
}
