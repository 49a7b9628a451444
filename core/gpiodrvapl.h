// One general-purpose I/O pin of the chip, described by a packed 32-bit pin word.
#pragma once
#include <stdint.h>

// The pin word.
const uint32_t GPIO_CFG_PIN_NUM_MASK = 0xFF;
const uint32_t GPIO_CFG_PIN_NUM_SHIFT = 0;
const uint32_t GPIO_CFG_PORT_NUM_MASK = 0xFF00;  // port 1 to 6 = GPIO module 0 to 5
const uint32_t GPIO_CFG_PORT_NUM_SHIFT = 8;
const uint32_t GPIO_CFG_IO_MASK = 0xFF0000;
const uint32_t GPIO_CFG_IO_LSB = 16;
const uint32_t GPIO_CFG_INPUT = 0x10000;
const uint32_t GPIO_CFG_OUTPUT = 0;
const uint32_t GPIO_CFG_OUT_TYPE_MASK = 0x60000;  // not acted on
const uint32_t GPIO_CFG_IN_TYPE_MASK = 0x60000;   // not acted on
const uint32_t GPIO_CFG_OUT_TYPE_LSB = 17;
const uint32_t GPIO_CFG_IN_TYPE_LSB = 17;
const uint32_t GPIO_CFG_OUT_BIT = 19;
const uint32_t GPIO_CFG_OUT_HIGH = 0x80000;
const uint32_t GPIO_CFG_OUT_LOW = 0;
const uint32_t GPIO_CFG_OUT_STRENGTH_MASK = 0xF00000;  // not acted on
const uint32_t GPIO_CFG_OUT_STRENGTH_LSB = 20;
const uint32_t GPIO_CFG_INT_MASK = 0x7000000;  // not acted on
const uint32_t GPIO_CFG_INT_LSB = 24;

const uint32_t NUM_OF_PINS_PORT = 32;
const uint32_t NUM_OF_PORTS = 6;

const uint32_t GPIO_PIN_VAL_LOW = 0;
const uint32_t GPIO_PIN_VAL_HIGH = 1;

// The pins of the board.
const uint32_t HEALTH_LED = 0x8060C;    // GPIO5 pin 12, output, high
const uint32_t M0_SP336E_U8 = 0x8040E;  // GPIO3 pin 14: transceiver 0, mode pin 0
const uint32_t M1_SP336E_U8 = 0x80411;  // GPIO3 pin 17: transceiver 0, mode pin 1
const uint32_t M2_SP336E_U8 = 0x80609;  // GPIO5 pin 9: transceiver 0, mode pin 2
const uint32_t M0_SP336E_U9 = 0x80414;  // GPIO3 pin 20: transceiver 1, mode pin 0
const uint32_t M1_SP336E_U9 = 0x80415;  // GPIO3 pin 21: transceiver 1, mode pin 1
const uint32_t M2_SP336E_U9 = 0x8060D;  // GPIO5 pin 13: transceiver 1, mode pin 2
const uint32_t TEST_POINT4 = 0x51C;     // GPIO4 pin 28, output, low
const uint32_t TEST_POINT5 = 0x51D;     // GPIO4 pin 29, output, low
const uint32_t TEST_POINT6 = 0x503;     // GPIO4 pin 3, output, low
const uint32_t TEST_POINT7 = 0x613;     // GPIO5 pin 19, output, low

struct GPIO_HWATTRS_T {
    uint32_t baseAddr;
    uint32_t line1IntNum;
    uint32_t line2IntNum;
    uint32_t line1EventId;
    uint32_t line2EventId;
};

enum GPIO_STATES_E : uint8_t {
    GPIO_CLOSED = 0,
    GPIO_OPENED = 1,
};

// No constructor code: objects are static or members and are set up by Config.
class GpioDrv {
public:
    // Sets the pin up from its word: an output gets its first level before it becomes an output. A
    // pin number above 31 or a module index above 5 is fatal.
    void Config(uint32_t word);
    void Set();
    void Clear();
    // Drives the level opposite to the one the output latch holds.
    void Toggle();
    // The pin's input (pad) level.
    uint32_t Read();
    // High for 1, low for any other value.
    void Write(uint32_t value);

private:
    uint32_t baseAddr;
    uint32_t pinNumber;
    uint32_t operationFlags;
};
