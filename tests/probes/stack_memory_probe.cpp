// The stack's memory manager over every page, built alone with clang's UndefinedBehaviorSanitizer
// (see tests/CMakeLists.txt): each page is taken, written to its last byte and given back; a
// pointer outside the arena is ignored; the pages can be taken again. Exit status 0 when all holds.
#include <cstdint>
#include <cstdio>

#include <ti/ndk/netmain.h>

int main() {
    void* pages[16];
    for (void*& p : pages) {
        p = mmAlloc(3072);
        if (!p) return 1;
        static_cast<uint8_t*>(p)[3071] = 1;
    }
    if (mmAlloc(48) != nullptr) return 1;
    for (void* p : pages) mmFree(p);
    int outside = 0;
    mmFree(&outside);
    for (void*& p : pages) {
        p = mmAlloc(3072);
        if (!p) return 1;
    }
    for (void* p : pages) mmFree(p);
    std::puts("every page taken and given back");
    return 0;
}
