// The version record of the application software.
#pragma once
#include <stdint.h>

class AppSwVer {
public:
    static const char Name[];
    // "M.m.RR...": character 1 the major digit, character 3 the minor digit, characters 5 and 6 the
    // two revision digits.
    static const char Version[];
    static const char Date[];
    static const char Copyright[];

    static inline uint8_t GetMajorDigit() { return (uint8_t)(Version[0] & 0x0F); }
    static inline uint8_t GetMinorDigit() { return (uint8_t)(Version[2] & 0x0F); }
    // The two revision digits as one BCD byte.
    static inline uint8_t GetRevision() { return (uint8_t)(((Version[4] & 0x0F) << 4) | (Version[5] & 0x0F)); }
};
