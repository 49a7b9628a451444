// Keeps every free buffer descriptor on one stack, each descriptor over its own 1468-byte row of a
// static array. Get pops and Put pushes with task switching disabled, so tasks can share the
// stack, and Put clears the load and addressing fields first. Init must run before any Get, since
// Get on an empty stack is fatal.
static const char _MODULE_[] = "../bdpoolapl";

#include "bdpoolapl.h"

#include <ti/sysbios/knl/Task.h>

uint8_t BdPool::mBuffer[BdPool::NUM_BDS][BdPool::LEN_BD_BUFFER];
BdStack BdPool::mBdStack;

void BdPool::Init() {
    // The descriptors are allocated once here and are never freed; the pool only lends them out.
    for (uint16_t i = 0; i < NUM_BDS; ++i) Put(new BD(LEN_BD_BUFFER, mBuffer[i]));
}

void BdPool::Put(BD* bd) {
    // A NULL descriptor would be pushed and handed out again: stop here instead.
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 108);
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    bd->Load(0);
    bd->Source(SOURCE_NONE);
    bd->SourceIpAddr(0);
    bd->DestIpAddr(0);
    bd->SourcePort(0);
    bd->DestPort(0);
    mBdStack.Push(bd);
    ti_sysbios_knl_Task_restore__E(key);
}

BD* BdPool::Get() {
    xdc_UInt key = ti_sysbios_knl_Task_disable__E();
    BD* bd = mBdStack.Pop();
    ti_sysbios_knl_Task_restore__E(key);
    if (bd == nullptr) exmFatalError(EC_ERROR_BD_POOL_EMPTY, _MODULE_, _MODULE_, 132);
    return bd;
}

void BdPool::GetStats(BDPOOL_STATS_T& stats) {
    stats.capacityOfBd = LEN_BD_BUFFER;
    stats.numOfBds = NUM_BDS;
    stats.numOfFreeBds = mBdStack.NumOfItems();
}
