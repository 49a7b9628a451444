// The network a benchmark uses: a namespace of its own where it may make one, and the UDP sockets
// of its peers.
#pragma once
#include <cstdint>
#include <string>

namespace gwbench {

// Moves the calling thread (and the processes it starts from then on) into a network namespace
// of its own with lo up, when it may (as root); says which network the benchmark uses. Called
// again, it makes another one: each gateway started after a call has a network of its own. The
// namespace has no name and goes when the last process in it ends. `made` (when given) says
// whether it could.
std::string PrivateNetwork(bool* made = nullptr);

// A UDP socket bound to `addr`:`port` (close-on-exec), with a receive buffer of `rcvbuf` bytes (the
// default is large, so that a peer of the benchmark never drops what the gateway sends it; 0 keeps
// Linux's default); ends the program when it cannot be made or bound.
int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf = 1 << 22);

}  // namespace gwbench
