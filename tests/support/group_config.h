// A group's configuration on this test process's own loopback block, for tests that configure the
// gateway: group 0 on .10/25 (gateway .1), group 1 on .200/25 (gateway .129), so that the two groups
// share lo in different subnets.
#pragma once
#include <cstdint>
#include <string>

#include "hostproto/config_msg.h"
#include "net_support.h"

namespace nettest {

// An address's value as the configuration message holds it (host byte order). Built from the
// bytes, without the socket headers, so that the network stack's tests may include this one.
inline uint32_t HostIp(const std::string& text) {
    const uint32_t net = Ip(text.c_str());
    const auto* b = reinterpret_cast<const uint8_t*>(&net);
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

inline vexcfg::ConfigMessage GroupForm(int group) {
    vexcfg::ConfigMessage m;
    m.netMask = HostIp("255.255.255.128");
    m.address = HostIp(Loopback(group == 0 ? 10 : 200));
    m.gateway = HostIp(Loopback(group == 0 ? 1 : 129));
    return m;
}

}  // namespace nettest
