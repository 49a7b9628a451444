// The board library: brings the board up (module clocks, pin multiplexing).
#pragma once
#include <stdint.h>

typedef uint32_t Board_initCfg;
typedef int32_t Board_STATUS;

#define BOARD_SOK 0
#define BOARD_INIT_UNUSED_04 (1u << 2)      // accepted; no effect on this board
#define BOARD_INIT_MODULE_CLOCK (1u << 3)   // enable the clocks of the modules the board uses
#define BOARD_INIT_UNUSED_10 (1u << 4)      // accepted; no effect on this board
#define BOARD_INIT_PINMUX_CONFIG (1u << 6)  // set the pin multiplexing of the board

// 0 (BOARD_SOK) when every requested step succeeded. Start-up only, before the kernel starts;
// does not block. The model needs no work for any flag; a test may make it fail.
extern "C" Board_STATUS Board_init(Board_initCfg cfg);
