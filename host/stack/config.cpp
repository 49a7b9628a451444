// The host stack's configurations: entries by tag and item, each holding references, and the
// running configuration, whose entries act at once (an address on its interface, a default route,
// the operating-system settings).

#include <cstring>
#include <vector>

#include <ti/ndk/netmain.h>

#include "host/kernel.h"
#include "seam.h"
#include "stack_internal.h"

namespace host::stack {

// Acts on an entry of the running configuration. It returns 0, or -101 for an entry that is
// malformed or names no interface, or -102 when Linux refused the address.
int ApplyEntry(Entry* e) {
    Stack& s = S();
    switch (e->tag) {
        case CFGTAG_OS: {
            uint32_t v = 0;
            // The item is a 1-based index into OSENVCFG read as 32-bit words: item 3 writes the
            // word at bytes 8 to 11. Items past sizeof(OSENVCFG)/4, and data shorter than one
            // word, are refused.
            if (e->item < 1 || e->item > sizeof(OSENVCFG) / 4 || e->data.size() < 4) return -101;
            std::memcpy(&v, e->data.data(), 4);
            reinterpret_cast<uint32_t*>(&_oscfg)[e->item - 1] = v;
            break;
        }
        case CFGTAG_IPNET: {
            Interface* itf = InterfaceByIndex(e->item);
            if (!itf || e->data.size() < sizeof(CI_IPNET)) return -101;
            CI_IPNET net;
            std::memcpy(&net, e->data.data(), sizeof(net));
            // A zero address or a loopback device leaves Linux untouched. addedToLinux then
            // remains as the entry was created, so UndoEntry will not remove anything.
            if (net.IPAddr != 0 && !os::IsLoopback(itf->dev.c_str())) {
                bool failed;
                e->addedToLinux = PutAddress(*itf, net.IPAddr, net.IPMask, &failed);
                if (failed) return -102;
                itf->devIndex = os::DeviceIndex(itf->dev.c_str());
            }
            // The entry counts as applied even with a zero address. UndoEntry therefore still runs
            // the hook with 0 for it.
            e->applied = true;
            if (net.IPAddr != 0) {
                itf->addr = net.IPAddr;
                itf->mask = net.IPMask;
                InstallRoutes(itf);
            }
            if (s.ipHook) s.ipHook(net.IPAddr, e->item, 1);
            return 0;
        }
        case CFGTAG_ROUTE: {
            Interface* itf = InterfaceByIndex(e->item);
            CI_ROUTE rt;
            if (itf && e->data.size() >= sizeof(rt)) {
                std::memcpy(&rt, e->data.data(), sizeof(rt));
                // Only the default route changes the interface's gateway. Other routes are kept
                // and marked applied but do nothing.
                if (rt.IPDestAddr == 0 && rt.IPDestMask == 0) {  // the default route
                    itf->gateway = rt.IPGateAddr;
                    InstallRoutes(itf);
                }
            }
            break;
        }
        default:  // system information is kept, not acted on
            break;
    }
    e->applied = true;
    return 0;
}

void UndoEntry(Entry* e) {
    Stack& s = S();
    // Clearing applied first makes a second undo of the same entry a no-op.
    if (!e->applied) return;
    e->applied = false;
    Interface* itf = InterfaceByIndex(e->item);
    if (e->tag == CFGTAG_ROUTE) {
        CI_ROUTE rt;
        if (!itf || e->data.size() < sizeof(rt)) return;
        std::memcpy(&rt, e->data.data(), sizeof(rt));
        // The routes are dropped only while the interface's gateway is still this entry's. If a
        // later default route has replaced it, the later route is left in place.
        if (rt.IPDestAddr == 0 && rt.IPDestMask == 0 && itf->gateway == rt.IPGateAddr) {
            DropRoutes(itf);
            itf->gateway = 0;
        }
        return;
    }
    if (e->tag != CFGTAG_IPNET) return;
    CI_IPNET net;
    std::memcpy(&net, e->data.data(), sizeof(net));
    // The interface's address is cleared only if it still holds this entry's address, since
    // another IPNET entry may have set it since.
    if (itf && net.IPAddr != 0 && itf->addr == net.IPAddr) {
        DropRoutes(itf);
        itf->addr = itf->mask = 0;
        itf->devIndex = 0;
    }
    // The address leaves Linux only if this entry put it there, and it is also dropped from the
    // records removed at exit.
    if (e->addedToLinux) {
        std::string dev = itf ? itf->dev : "";
        os::RemoveAddress(dev.c_str(), net.IPAddr, net.IPMask);
        e->addedToLinux = false;
        ForgetAdded(dev, net.IPAddr);
    }
    if (s.ipHook) s.ipHook(net.IPAddr, e->item, 0);
}

namespace {

void Release(Entry* e) {
    // The entry is deleted with its last reference: one held by its configuration, and one for
    // each handle given out.
    if (--e->refs <= 0) {
        host::HostScope hs;
        delete e;
    }
}

void Detach(Entry* e) {
    auto& v = e->cfg->entries;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == e) {
            host::HostScope hs;
            v.erase(v.begin() + (long)i);
            break;
        }
    }
    // A null cfg marks the entry as detached. Handles that still reference it keep it alive, and
    // CfgRemoveEntry's owner check then fails for it.
    e->cfg = nullptr;
    Release(e);  // the configuration's own reference
}

Cfg* Resolve(HANDLE h) {
    // A null handle selects the stack's running configuration.
    return h ? static_cast<Cfg*>(h) : S().cfg;
}

bool Live(Cfg* c) {
    return c != nullptr;
}

}  // namespace

}  // namespace host::stack

using namespace host::stack;

// ---- configuration ----

HANDLE CfgNew() {
    host::HostScope hs;
    return new Cfg;
}

void CfgFree(HANDLE hCfg) {
    Cfg* c = static_cast<Cfg*>(hCfg);
    if (!c) return;
    // Entries are undone from the back, so they come off in the reverse of the order they were
    // added.
    while (!c->entries.empty()) {
        Entry* e = c->entries.back();
        UndoEntry(e);
        Detach(e);
    }
    host::HostScope hs;
    delete c;
}

int CfgAddEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Mode, int Size, const void* pData,
                HANDLE* phCfgEntry) {
    Stack& s = S();
    Cfg* c = Resolve(hCfg);
    if (!Live(c)) return -1;
    if (Size < 0 || (Size > 0 && !pData)) return -2;
    // Entries act at once only in the stack's own configuration while the stack runs. In any other
    // configuration they are only stored.
    bool running = c == s.cfg && s.running;
    int injected = 0;
    // An injected result applies to one IPNET add in the running configuration. A value from -99
    // to -1 is returned before anything is added. Any other value adds the entry without applying
    // it: -5 adds nothing and returns -5, while -101 adds an unapplied entry and returns -101.
    bool inject = running && Tag == CFGTAG_IPNET && s.injectAdd;
    if (inject) {
        s.injectAdd = false;
        injected = s.injectAddResult;
        if (injected < 0 && injected > -100) return injected;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(pData);
    if (Mode == 0) {
        for (Entry* e : c->entries) {
            if (e->tag == Tag && e->item == Item && e->data.size() == (size_t)Size &&
                (Size == 0 || std::memcmp(e->data.data(), bytes, (size_t)Size) == 0)) {
                // No handle is written on this path, so a caller that passed phCfgEntry must not
                // release one.
                return 0;  // an identical entry is already there
            }
        }
    } else if (Mode == CFG_ADDMODE_UNIQUE) {
        // Walking from the back keeps the erase in Detach from shifting entries the loop has not
        // yet reached. Every entry with the same tag and item is undone and removed.
        for (size_t i = c->entries.size(); i-- > 0;) {
            Entry* e = c->entries[i];
            if (e->tag == Tag && e->item == Item) {
                UndoEntry(e);
                Detach(e);
            }
        }
    }
    Entry* e;
    {
        host::HostScope hs;
        // The entry starts with the configuration's reference, and a handle given out adds a
        // second reference, which the caller drops with CfgEntryRelease.
        e = new Entry{c, Tag, Item, std::vector<uint8_t>(bytes, bytes + Size), 1, false, false};
        c->entries.push_back(e);
    }
    if (phCfgEntry) {
        e->refs++;
        *phCfgEntry = e;
    }
    if (inject) return injected;
    return running ? ApplyEntry(e) : 0;
}

int CfgGetEntry(HANDLE hCfg, unsigned int Tag, unsigned int Item, unsigned int Index, HANDLE* phCfgEntry) {
    Cfg* c = Resolve(hCfg);
    if (!Live(c) || Index < 1) return -1;
    unsigned n = 0;
    for (Entry* e : c->entries) {
        // The index is 1-based among matching entries, in the order they were added. A found entry
        // returns 1 and adds a reference when a handle is requested; no match returns 0.
        if (e->tag == Tag && e->item == Item && ++n == Index) {
            if (phCfgEntry) {
                e->refs++;
                *phCfgEntry = e;
            }
            return 1;
        }
    }
    return 0;
}

int CfgRemoveEntry(HANDLE hCfg, HANDLE hCfgEntry) {
    Stack& s = S();
    Cfg* c = Resolve(hCfg);
    Entry* e = static_cast<Entry*>(hCfgEntry);
    if (!Live(c) || !e) return -1;
    // An injected remove releases the caller's reference but leaves the entry in its
    // configuration, for as many calls as the count allows.
    if (s.injectRemoveCount > 0) {
        s.injectRemoveCount--;
        Release(e);
        return s.injectRemoveResult;
    }
    // Every path past the argument check consumes the caller's reference, including this mismatch,
    // which returns -2.
    if (e->cfg != c) {
        Release(e);
        return -2;
    }
    UndoEntry(e);
    Detach(e);
    // Detach has dropped the configuration's reference; this drops the caller's.
    Release(e);
    return 0;
}

int CfgEntryRelease(HANDLE hCfgEntry) {
    if (!hCfgEntry) return -1;
    Release(static_cast<Entry*>(hCfgEntry));
    return 0;
}
