// Host side of the network stack and the Ethernet driver: which Linux device each interface uses,
// and what tests may look at or inject. Firmware never includes this header.
#pragma once
#include <cstdint>
#include <string>

struct EMAC_STATISTICS_T;

namespace host::net {

// The Linux network device of interface `ethIndex` (0 or 1); "lo" by default. Set before the
// stack starts.
void SetDevice(int ethIndex, const std::string& dev);
std::string Device(int ethIndex);
// The hardware address of the Linux device `dev`; false when there is no such device or it has
// no Ethernet address.
bool HardwareAddress(const std::string& dev, unsigned char mac[6]);

// Takes away the addresses and routing the stack added to Linux (vex2_app calls it when it exits
// and when the board resets).
void RemoveAddedAddresses();

// ---- for tests ----
// The next CfgAddEntry of an address (tag 4) on the running configuration gives `result` and does
// nothing else; results of -100 and below still add the entry, as the stack does.
void InjectAddressResult(int result);
// The next CfgRemoveEntry gives `result` (< 0: the entry stays), `count` times.
void InjectRemoveResult(int result, int count);
// Packets handed out by NDK_recvncfrom and not yet given back.
int PacketsInUse();
// The next call to NDK_socket, NDK_bind or NDK_setsockopt (`call`: "socket", "bind",
// "setsockopt") after `skip` successful ones fails with the stack's error number `error`.
void InjectFailure(const char* call, int skip, int error);
// Called inside every socket, descriptor and interface call, in the calling task (NULL: none).
void SetCallObserver(void (*fn)());
// The PHY's basic mode control register (default 0x1140: auto-negotiation, 1000 Mbit/s, full
// duplex); reads of a PHY fail while `fail` is set.
void SetPhyControl(uint32_t phyAddr, uint16_t value);
void SetPhyReadFails(bool fail);
// The link state code (EMAC_LINK_INFO_T's link_status) that the driver reports for `port` in
// place of its Linux device's state; -1 follows the device again.
void SetLinkStatus(uint32_t port, int code);
// While set, emac_poll or emac_get_statistics fails (result 1) and leaves the caller's record as
// it was.
void SetEmacFails(bool poll, bool statistics);
// The counters that emac_get_statistics gives for `port` in place of its Linux device's (NULL:
// the device's again).
void SetEmacStatistics(uint32_t port, const EMAC_STATISTICS_T* st);
// Makes NC_NetStart return `result` (the stack stops).
void StopStack(int result);
// True once the stack has noticed every datagram waiting in its sockets (a datagram sent on lo is
// there when its send returns), so that the next poll of an endpoint finds it.
bool ArrivalsNoticed();
// Interfaces the stack has registered so far.
int NumInterfaces();

}  // namespace host::net
