// Shared constants, message sources and byte-access records of the gateway firmware.
#pragma once
#include <stdint.h>

// Where a BD comes from, and so which gate answers for it.
enum SOURCES_E : uint8_t {
    SOURCE_NONE = 0x00,  // no source (a BD in the pool)
    SOURCE_SPI1 = 0x10,  // host SPI link 1 (group 0)
    SOURCE_SPI2 = 0x11,  // host SPI link 2 (group 1)
    SOURCE_ETH0 = 0x20,  // Ethernet interface 0 (group 0)
    SOURCE_ETH1 = 0x21,  // Ethernet interface 1 (group 1)
    SOURCE_SCI1 = 0x30,  // serial line 1 (group 0)
    SOURCE_SCI2 = 0x31,  // serial line 2 (group 0)
    SOURCE_SCI3 = 0x32,  // serial line 3 (group 1)
    SOURCE_VEX1 = 0x40,  // a message the gateway itself sends to the host of group 0
    SOURCE_VEX2 = 0x41,  // a message the gateway itself sends to the host of group 1
};
static_assert(sizeof(SOURCES_E) == 1, "SOURCES_E is one byte");

// Addresses and ports are held in network byte order: the bytes in memory are the bytes on the
// wire, so on the little-endian target a constant's value differs from the number read on the wire.
// A port with its two bytes swapped: the number read on the wire from the value held, and the
// value to hold for a number.
constexpr uint16_t SwapPortBytes(uint16_t port) {
    return (uint16_t)((port >> 8) | (port << 8));
}
const uint16_t NUM_NIMU_DEVICES = 2;
const uint32_t MAX_NUM_MULTI_ADDR = 8;
const uint16_t MAX_NUM_UDP_PORTS = 18;
const uint16_t LEN_MAC_ADDR = 6;
const uint16_t PORT_CONFIG = 0x0004;     // bytes 04 00: port 1024 read in network order
const uint32_t IPADDR_CONFIG = 0;        // 0.0.0.0
const uint16_t PORT_SCI1 = 0xDA07;       // bytes 07 DA: port 2010
const uint16_t PORT_SCI2 = 0xDB07;       // bytes 07 DB: port 2011
const uint32_t IPADDR_SCI = 0x0100500A;  // bytes 0A 50 00 01: 10.80.0.1
const uint8_t BC_CONFIG_MSG = 0x96;      // first byte of a configuration or status message
const uint8_t BM_CONFIG_MSG = 0xE1;      // second byte of a configuration or status message
const uint16_t DC_UART_INDEX = 0;        // UART of the console and of the fatal-error output

// Byte access to a 16-bit value: l is the byte at the lower address on the little-endian target.
struct UINT2x8_T {
    uint16_t l : 8;
    uint16_t h : 8;
};
union REG16_T {
    uint16_t all;
    UINT2x8_T byte;
};

// Byte access to a 32-bit value: ll is the byte at the lowest address on the little-endian target.
struct UINT4x8_T {
    uint32_t ll : 8;
    uint32_t lh : 8;
    uint32_t hl : 8;
    uint32_t hh : 8;
};
union REG32_T {
    uint32_t all;
    UINT4x8_T byte;
};
static_assert(sizeof(REG16_T) == 2 && sizeof(REG32_T) == 4, "byte-access records are packed");

// Non-zero when `addr` (network byte order) is a multicast address: its first wire byte is 224 to 239.
inline uint16_t IsIpMultiAddr(uint32_t addr) {
    return ((addr & 0xF0u) == 0xE0u) ? 1 : 0;
}
