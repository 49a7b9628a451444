// Implements the buffer descriptor and its two lists. A BD wraps a fixed-capacity byte array
// supplied by its creator, plus its source, addresses and ports. BdStack and BdQueue chain
// descriptors through each BD's own next pointer, so the lists allocate nothing and a descriptor
// can sit in only one list at a time. Every failed check ends in exmFatalError, which does not
// return.
static const char _MODULE_[] = "../bdapl";

#include "bdapl.h"

#include <string.h>

#include "dcapl.h"

BD::BD(uint32_t capacity, uint8_t* buffer)
    : nextPtr(nullptr),
      source(SOURCE_NONE),
      sourceIpAddr(0),
      destIpAddr(0),
      sourcePort(0),
      destPort(0),
      bufferLoad(0),
      bufferCapacity(capacity),
      bufferPtr(buffer) {
    if (buffer == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 58);
    memset(bufferPtr, 0, bufferCapacity);
}

void BD::Copy(uint32_t load, uint8_t* buffer) {
    if (buffer == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 91);
    // A load equal to the capacity is accepted and fills the buffer exactly.
    if (load > bufferCapacity) exmFatalError(EC_ERROR_INVALID_INDEX, _MODULE_, _MODULE_, 96);
    memcpy(bufferPtr, buffer, load);
    bufferLoad = load;
}

void BD::Print() {
    REG32_T addr;
    addr.all = sourceIpAddr;
    // Byte ll lies at the lowest address, which holds the first wire byte, so the address prints
    // in wire order; a held port 0xDA07 prints as 2010.
    dcPrintf("[%d.%d.%d.%d : %d]", addr.byte.ll, addr.byte.lh, addr.byte.hl, addr.byte.hh, SwapPortBytes(sourcePort));
    addr.all = destIpAddr;
    dcPrintf("[%d.%d.%d.%d : %d] ", addr.byte.ll, addr.byte.lh, addr.byte.hl, addr.byte.hh, SwapPortBytes(destPort));
    for (uint32_t i = 0; i < bufferLoad; ++i) dcPrintf("%02x ", bufferPtr[i]);
    dcPrint("\n");
}

void BdStack::Push(BD* bd) {
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 167);
    bd->Next(head);
    head = bd;
    numOfItems++;
}

BD* BdStack::Pop() {
    BD* bd = head;
    if (bd != nullptr) {
        head = bd->Next();
        numOfItems--;
    }
    return bd;
}

void BdStack::Print() {
    dcPrint("Stack:\n");
    for (BD* bd = head; bd != nullptr; bd = bd->Next()) dcPrintf("0x%X ", (uint32_t)(uintptr_t)bd);
    dcPrint("\n");
}

void BdQueue::Enqueue(BD* bd) {
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 255);
    // The cleared link ends the chain at the new bottom; a link left over from an earlier list
    // would otherwise extend the queue.
    bd->Next(nullptr);
    if (front == nullptr) {
        front = bd;
    } else {
        bottom->Next(bd);
    }
    bottom = bd;
    numOfItems++;
}

void BdQueue::EnqueueFront(BD* bd) {
    if (bd == nullptr) exmFatalError(EC_ERROR_INVALID_ARGUMENT, _MODULE_, _MODULE_, 289);
    bd->Next(front);
    if (front == nullptr) bottom = bd;
    front = bd;
    numOfItems++;
}

BD* BdQueue::Dequeue() {
    BD* bd = front;
    if (bd != nullptr) {
        // Emptying the queue leaves bottom on the old descriptor; Enqueue never follows it,
        // because front is then NULL.
        front = bd->Next();
        numOfItems--;
    }
    return bd;
}
