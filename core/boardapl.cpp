// Board bring-up.
#include "boardapl.h"

#include <hw_types.h>
#include <ti/board/board.h>

#include "wdtdrvapl.h"

void boardInit() {
    // The board library acts on the module clocks and the pin multiplexing; the other two bits are
    // accepted and do nothing on this board.
    Board_initCfg cfg =
        BOARD_INIT_UNUSED_04 | BOARD_INIT_MODULE_CLOCK | BOARD_INIT_UNUSED_10 | BOARD_INIT_PINMUX_CONFIG;
    if (Board_init(cfg) != BOARD_SOK) {
        // Neither the console nor the watchdog exists yet: nothing can report this. The loop reads
        // the (stopped) watchdog counter, an access without side effects.
        for (;;) {
            (void)HW_RD_REG32(WDT_BASE_ADDR + WDT_WCRR);
        }
    }
}
