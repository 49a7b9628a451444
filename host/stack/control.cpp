// Control of the host's network stack by the program and the tests: the Linux device of each
// interface, results to inject, and stopping the stack.

#include <string>

#include <ti/sysbios/knl/Semaphore.h>

#include "host/net.h"
#include "seam.h"
#include "stack_internal.h"

using namespace host::stack;

namespace host::net {

void SetDevice(int ethIndex, const std::string& dev) {
    if (ethIndex >= 0 && ethIndex <= 1) S().devs[ethIndex] = dev;
}

std::string Device(int ethIndex) {
    return ethIndex >= 0 && ethIndex <= 1 ? S().devs[ethIndex] : "";
}

bool HardwareAddress(const std::string& dev, unsigned char mac[6]) {
    return os::HardwareAddress(dev.c_str(), mac);
}

void InjectAddressResult(int result) {
    S().injectAdd = true;
    S().injectAddResult = result;
}

void InjectRemoveResult(int result, int count) {
    S().injectRemoveResult = result;
    S().injectRemoveCount = count;
}

void StopStack(int result) {
    Stack& s = S();
    s.stopResult = result;
    if (s.stop) ti_sysbios_knl_Semaphore_post__E(s.stop);
}

int NumInterfaces() {
    return S().numIfs;
}

bool ArrivalsNoticed() {
    return os::ArrivalsTaken();
}

}  // namespace host::net
