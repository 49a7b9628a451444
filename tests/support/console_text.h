// The console's page texts as they leave UART 0, for tests that read the console back.
#pragma once
#include <string>

// A text as it leaves UART 0: each "\n" as CR LF.
inline std::string OnLine(const std::string& text) {
    // A CR goes in before each LF, so "a\nb" becomes "a\r\nb"; a "\r\n" already in the text would
    // become "\r\r\n".
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// Each page begins with a newline, so on the line it starts with CR LF before its title; kMain
// alone has no [ESC] line, since it is the page ESC returns to.
inline const std::string kMain =
    OnLine("\n*** Main Menu ***\n[1] Version\n[2] Configuration\n[3] Ethernet Statistics\n[4] SCI Statistics\n"
           "[5] SPI Statistics\n[6] Router Statistics\n[7] Other\n");
inline const std::string kConfig =
    OnLine("\n*** Configuration Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[4] Ethernet\n[ESC] Main page\n");
inline const std::string kEth =
    OnLine("\n*** Ethernet Statistics Menu ***\n[1] EMAC\n[2] IP\n[3] ICMP\n[4] UDP\n[5] UDP Ports\n"
           "[r] Reset Port Statistics\n[ESC] Main page\n");
inline const std::string kSci =
    OnLine("\n*** SCI Statistics Menu ***\n[1] SCI 1\n[2] SCI 2\n[3] SCI 3\n[r] Reset Statistics\n[ESC] Main page\n");
inline const std::string kSpi =
    OnLine("\n*** SPI Statistics Menu ***\n[1] SPI 1\n[2] SPI 2\n[r] Reset Statistics\n[ESC] Main page\n");
inline const std::string kRouter =
    OnLine("\n*** Router Statistics Menu ***\n[1] Statistics\n[r] Reset Statistics\n[ESC] Main page\n");
// kOther alone offers [r] as Reboot, where the statistics pages use [r] to reset their counters.
inline const std::string kOther =
    OnLine("\n*** Other Menu ***\n[1] BD Pool Statistics\n[2] Heap Memory Report\n[3] NDK Memory Report\n"
           "[4] Running Time\n[5] CPU Load\n[r] Reboot\n[ESC] Main page\n");
