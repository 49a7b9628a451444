// Shared internals of the host's network stack.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <ti/ndk/netmain.h>
#include <ti/sysbios/knl/Semaphore.h>

namespace host::stack {

// An interface the driver registered: index from 1 in the order of registration.
struct Interface {
    uint32_t index;
    char name[MAX_INTERFACE_NAME_LEN];
    std::string dev;  // the Linux device
    uint16_t mtu;
    // The address the running configuration gives it, and its default gateway.
    uint32_t addr, mask, gateway;
    bool routed;        // Linux sends what leaves `addr` for other subnets through `gateway`
    unsigned devIndex;  // the Linux device's index when the address was put on it, 0 none
};
Interface* AddInterface(int ethIndex);
Interface* InterfaceByIndex(uint32_t index);
// The interface that holds `addr` in the running configuration, or NULL.
const Interface* InterfaceForAddress(IPN addr);
// False when a datagram from `itf`'s address to `dest` has no way out: `dest` is outside the
// interface's subnet and no gateway route leads there.
bool HasRoute(const Interface* itf, IPN dest);
// Binds the sockets on device `dev` again, after the device was made anew.
void RebindSockets(const std::string& dev);

// A configuration and its entries. An entry holds one reference for its configuration and one for
// each handle given out.
struct Entry;
struct Cfg {
    std::vector<Entry*> entries;
};
struct Entry {
    Cfg* cfg;
    unsigned tag, item;
    std::vector<uint8_t> data;
    int refs;
    bool applied;
    bool addedToLinux;
};

struct Stack {
    bool open = false;
    int schedPri = 8;
    bool running = false;
    Cfg* cfg = nullptr;  // the running configuration
    NC_IPADDR_HOOK ipHook = nullptr;
    Interface ifs[2];
    int numIfs = 0;
    ti_sysbios_knl_Semaphore_Handle stop = nullptr;
    int stopResult = 0;
    // Tests.
    bool injectAdd = false;
    int injectAddResult = 0;
    int injectRemoveCount = 0;
    int injectRemoveResult = 0;
    std::string devs[2] = {"lo", "lo"};
};

// The stack's one state (system.cpp).
Stack& S();

// Configuration entries (config.cpp): what an entry of the running configuration does, and its undoing.
int ApplyEntry(Entry* e);
void UndoEntry(Entry* e);

// Addresses and routes on the Linux devices (interfaces.cpp).
void ForgetAdded(const std::string& dev, uint32_t addr);
bool PutAddress(const Interface& itf, uint32_t addr, uint32_t mask, bool* failed);
void DropRoutes(Interface* itf);
void InstallRoutes(Interface* itf);

// Runs the calling task at the stack's kernel priority for the object's lifetime; the harness's own
// context has no task and keeps running as it is.
class KernelCall {
public:
    KernelCall();
    ~KernelCall();
    KernelCall(const KernelCall&) = delete;
    KernelCall& operator=(const KernelCall&) = delete;
    // Lets other tasks run while the caller waits (a blocking receive), then raises it again.
    void SleepTick();

private:
    ti_sysbios_knl_Task_Handle task;
    int own;
};

}  // namespace host::stack
