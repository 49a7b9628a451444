// The pool that owns all buffer descriptors of the gateway.
#pragma once
#include <stdint.h>

#include "bdapl.h"

struct BDPOOL_STATS_T {
    uint16_t capacityOfBd;
    uint16_t numOfBds;
    uint32_t numOfFreeBds;
};

class BdPool {
public:
    static const uint16_t NUM_BDS = 128;
    static const uint16_t LEN_BD_BUFFER = 1468;

    // Once, before the kernel starts: makes the 128 descriptors over slices of one static array.
    static void Init();
    // Clears load, source, addresses and ports; the descriptor is the next one handed out. A NULL bd
    // is fatal.
    static void Put(BD* bd);
    // Never returns NULL: an empty pool is a fatal error.
    static BD* Get();
    static void GetStats(BDPOOL_STATS_T& stats);

private:
    static uint8_t mBuffer[NUM_BDS][LEN_BD_BUFFER];
    static BdStack mBdStack;
};
