/*
 * Gives a benchmark its own network and its peers' sockets. PrivateNetwork moves into a fresh
 * network namespace with lo up when it runs as root. UdpSocket makes and binds a UDP socket, or
 * ends the program.
 */
#include "network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace gwbench {

std::string PrivateNetwork(bool* made) {
    // The && chain stops at the first failure, so lo is brought up only after unshare succeeded,
    // and a caller that is not root never tries either.
    bool ns = geteuid() == 0 && unshare(CLONE_NEWNET) == 0 && std::system("ip link set lo up") == 0;
    if (made) *made = ns;
    return ns ? "a network namespace of this benchmark's own, lo" : "the shared lo";
}

int UdpSocket(const std::string& addr, uint16_t port, int rcvbuf) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", addr.c_str());
        std::exit(1);
    }
    // The buffer is set before bind, so datagrams queued from the start get the larger size.
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    if (bind(fd, (sockaddr*)&a, sizeof(a)) != 0) {
        std::perror(("bind " + addr).c_str());
        std::exit(1);
    }
    return fd;
}

}  // namespace gwbench
