// Board bring-up: module clocks and pin multiplexing through the board library.
#pragma once

// Does not return when the board library fails: the start-up stops there, silently.
void boardInit();
