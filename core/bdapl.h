// Buffer descriptors: the one message container of the gateway, and its two list classes.
//
// Every unit that includes this header defines its file-local module name `_MODULE_` first: the
// checks of the inline operations report the calling unit as module.
#pragma once
#include <stdint.h>

#include "commonapl.h"
#include "exmapl.h"

class BD {
public:
    // A NULL buffer is fatal.
    BD(uint32_t capacity, uint8_t* buffer);

    // Copies `load` bytes from `buffer` into the descriptor and sets the load; a load beyond the
    // capacity, or a NULL buffer, is fatal.
    void Copy(uint32_t load, uint8_t* buffer);

    SOURCES_E Source() { return source; }
    void Source(SOURCES_E value) { source = value; }
    uint32_t SourceIpAddr() { return sourceIpAddr; }
    void SourceIpAddr(uint32_t value) { sourceIpAddr = value; }
    uint32_t DestIpAddr() { return destIpAddr; }
    void DestIpAddr(uint32_t value) { destIpAddr = value; }
    uint16_t SourcePort() { return sourcePort; }
    void SourcePort(uint16_t value) { sourcePort = value; }
    uint16_t DestPort() { return destPort; }
    void DestPort(uint16_t value) { destPort = value; }

    uint32_t Load() { return bufferLoad; }
    void Load(uint32_t load, const char* module = _MODULE_) {
        if (load > bufferCapacity) exmFatalError(EC_ERROR_INVALID_INDEX, module, "../bdapl", 119);
        bufferLoad = load;
    }
    uint16_t Capacity() { return (uint16_t)bufferCapacity; }
    const uint8_t* BufferPtr() { return bufferPtr; }
    // The byte at `index`; the capacity, not the load, bounds the index.
    uint8_t Buffer(uint32_t index, const char* module = _MODULE_) {
        if (index >= bufferCapacity) exmFatalError(EC_ERROR_INVALID_INDEX, module, "../bdapl", 145);
        return bufferPtr[index];
    }

    BD* Next() { return nextPtr; }
    void Next(BD* bd) { nextPtr = bd; }

    // Debug dump of addresses, ports and payload bytes on the console.
    void Print();

private:
    BD(const BD&);
    BD& operator=(const BD&);

    BD* nextPtr;
    SOURCES_E source;
    uint32_t sourceIpAddr;
    uint32_t destIpAddr;
    uint16_t sourcePort;
    uint16_t destPort;
    uint32_t bufferLoad;
    const uint32_t bufferCapacity;
    uint8_t* const bufferPtr;
};

// Last in, first out, linked through the descriptors.
class BdStack {
public:
    BdStack() : head(nullptr), numOfItems(0) {}
    // A NULL bd is fatal.
    void Push(BD* bd);
    BD* Pop();
    uint32_t NumOfItems() { return numOfItems; }
    void Print();

private:
    BD* head;
    uint32_t numOfItems;
};

// First in, first out, linked through the descriptors.
class BdQueue {
public:
    BdQueue() : front(nullptr), bottom(nullptr), numOfItems(0) {}
    void Enqueue(BD* bd);
    void EnqueueFront(BD* bd);
    BD* Dequeue();
    uint32_t NumOfItems() { return numOfItems; }

private:
    BD* front;
    BD* bottom;
    uint32_t numOfItems;
};
