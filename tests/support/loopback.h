// Rank tables for tests that join communicators over the loopback interface.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace bkx::test {

// A `host:port` that no other call, in this or another running process, is given.
//
// All of 127.0.0.0/8 is loopback and a process id has 22 bits at most, so each process has a host of its own. The
// ports lie below those that the kernel hands to outgoing connections.
inline std::string LoopbackAddress() {
    constexpr uint32_t FIRST_HOST = 0x400000;  // 127.64.0.0
    constexpr uint32_t FIRST_PORT = 21700;
    constexpr uint32_t OCTET = 256;
    static std::atomic<uint32_t> nextPort{FIRST_PORT};

    const uint32_t host = FIRST_HOST + static_cast<uint32_t>(getpid());
    return "127." + std::to_string(host / OCTET / OCTET) + "." + std::to_string(host / OCTET % OCTET) + "." +
           std::to_string(host % OCTET) + ":" + std::to_string(nextPort++);
}

// A table of fresh addresses. Make it once and hand it to the other processes that take part.
inline std::string LoopbackRankTable(uint32_t ranks = 2) {
    std::string table;
    for (uint32_t rank = 0; rank < ranks; ++rank) table += LoopbackAddress() + "\n";
    return table;
}

}  // namespace bkx::test
