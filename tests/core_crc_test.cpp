// CRC-8, CRC-16 and the rotating checksum.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "crcapl.h"

namespace {

// Bit-by-bit references, written from the polynomials.
uint8_t RefCrc8(uint8_t crc, const std::vector<uint8_t>& data) {
    // Works least-significant bit first: each byte is XORed into the register, then eight right
    // shifts each XOR in 0x8C when the bit shifted out was 1. There is no final XOR, so the result
    // can be passed back in as the start value to continue over more data.
    for (uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0x8C) : (uint8_t)(crc >> 1);
    }
    return crc;
}

// Works most-significant bit first: the byte enters the top eight bits, and each of eight left
// shifts XORs in 0x1021 when bit 15 was set. The cast drops the bit shifted out of bit 15, and
// there is no final XOR.
uint16_t RefCrc16(uint16_t crc, const std::vector<uint8_t>& data) {
    for (uint8_t b : data) {
        crc ^= (uint16_t)(b << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? (uint16_t)((crc << 1) ^ 0x1021) : (uint16_t)(crc << 1);
    }
    return crc;
}

// Copies the characters up to the terminating zero and leaves that zero out, so "123456789" gives
// nine bytes.
std::vector<uint8_t> Bytes(const char* s) {
    return std::vector<uint8_t>(s, s + strlen(s));
}

TEST(CrcTest, CheckValuesOfTheDigits) {
    std::vector<uint8_t> d = Bytes("123456789");
    EXPECT_EQ(Crc::Calc8bitsCrc(0, (uint32_t)d.size(), d.data()), 0xA1);
    // The same nine digits give a different CRC-8 when the start value is 0xFF, so the start value
    // is really used and not replaced by a fixed one.
    EXPECT_EQ(Crc::Calc8bitsCrc(0xFF, (uint32_t)d.size(), d.data()), 0x0B);
    EXPECT_EQ(Crc::Calc16bitsCrc(0, (uint32_t)d.size(), d.data()), 0x31C3);
    EXPECT_EQ(Crc::Calc8bitsChecksum((uint32_t)d.size(), d.data()), 0x30);
    std::vector<uint8_t> abc = Bytes("abc");
    EXPECT_EQ(Crc::Calc8bitsChecksum((uint32_t)abc.size(), abc.data()), 0x57);
}

TEST(CrcTest, NoBytesLeaveTheStartValue) {
    // A zero length with a null pointer must not read any data: each CRC returns its start value
    // unchanged, and the checksum of nothing is 0.
    EXPECT_EQ(Crc::Calc8bitsCrc(0x5A, 0, nullptr), 0x5A);
    EXPECT_EQ(Crc::Calc16bitsCrc(0xBEEF, 0, nullptr), 0xBEEF);
    EXPECT_EQ(Crc::Calc8bitsChecksum(0, nullptr), 0);
}

TEST(CrcTest, TablesAndByteStepsMatchTheBitwiseReference) {
    // The fixed seed repeats the same 200 rounds on every run. Lengths run from 0 to 1468 bytes,
    // and the start values are random too, so any table lookup must also hold for a non-zero
    // start.
    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> d(rng() % 1469);
        for (uint8_t& b : d) b = (uint8_t)rng();
        uint8_t s8 = (uint8_t)rng();
        uint16_t s16 = (uint16_t)rng();
        ASSERT_EQ(Crc::Calc8bitsCrc(s8, (uint32_t)d.size(), d.data()), RefCrc8(s8, d));
        ASSERT_EQ(Crc::Calc16bitsCrc(s16, (uint32_t)d.size(), d.data()), RefCrc16(s16, d));
        // The protocols apply the inline byte steps one byte at a time.
        uint8_t c8 = s8;
        uint16_t c16 = s16;
        // Feeding each byte step's result back in as the next start value must equal one call over
        // the whole buffer.
        for (uint8_t b : d) {
            c8 = Crc::ByteCalc8bitsCrc(c8, b);
            c16 = Crc::ByteCalc16bitsCrc(c16, b);
        }
        ASSERT_EQ(c8, RefCrc8(s8, d));
        ASSERT_EQ(c16, RefCrc16(s16, d));
    }
}

}  // namespace
