// CRCs of the link frames (8-bit for DUReD, 16-bit for VUZ-O) and the checksum of the configuration
// and status messages.
#pragma once
#include <stdint.h>

class Crc {
public:
    // CRC-8 of each byte value: polynomial x^8 + x^5 + x^4 + 1, least significant bit first
    // (reflected 0x8C), start 0.
    static const uint8_t TabCRC8[256];
    // CRC-16 of each byte value: polynomial 0x1021, most significant bit first, start 0.
    static const uint16_t TabCRC16[256];

    // One byte step of the 8-bit CRC.
    static inline uint8_t ByteCalc8bitsCrc(uint8_t crc, uint8_t byte) { return TabCRC8[crc ^ byte]; }
    // One byte step of the 16-bit CRC.
    static inline uint16_t ByteCalc16bitsCrc(uint16_t crc, uint8_t byte) {
        return (uint16_t)(TabCRC16[(uint8_t)((crc >> 8) ^ byte)] ^ (uint16_t)(crc << 8));
    }
    // The byte steps over `len` bytes from `buf`, starting from `crc` (no final inversion).
    static uint8_t Calc8bitsCrc(uint8_t crc, uint32_t len, const uint8_t* buf);
    static uint16_t Calc16bitsCrc(uint16_t crc, uint32_t len, const uint8_t* buf);
    // 8-bit sum in which each byte is added and the sum then rotated left by one bit.
    static uint8_t Calc8bitsChecksum(uint32_t len, uint8_t* buf);
};
