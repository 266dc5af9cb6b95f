// Two processes stream buffers to each other over channels, one tag for each direction.
//
//     rank 0:  outbox --> tag 0 - - - > tag 0 --> inbox   :rank 1
//              inbox  <-- tag 1 < - - - tag 1 <-- outbox
//
//     two_peers                       runs both ranks on this machine
//     two_peers <rank table> <rank>   runs rank 0 or 1; start the other one, here or elsewhere, within half a minute
//
// The rank table is a file with the `host:port` of rank 0 on its first line and that of rank 1 on its second.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "client/control_client.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Buffer;
using bkx::client::Clock;
using bkx::client::ControlClient;
using bkx::client::Endpoint;
using bkx::client::Queue;

constexpr uint64_t BUFFER_COUNT = 2000;
constexpr uint64_t BUFFER_SIZE = 16384;
constexpr uint32_t TAG_DEPTH = 32;  // buffers under way in each direction
constexpr uint32_t STOP_DELAY_MS = 50;
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);

// The ports for a run on one machine. They lie below those that the kernel hands to outgoing connections.
constexpr uint32_t FIRST_PORT = 24000;
constexpr uint32_t PORT_PAIRS = 4000;

void Check(bool ok, const char* what) {
    if (ok) return;
    std::cerr << "Failed: " << what << '\n';
    std::exit(EXIT_FAILURE);
}

void Await(const std::function<bool()>& condition, const char* what) {
    const Clock::time_point deadline = Clock::now() + bkx::client::DEFAULT_TIMEOUT;
    while (!condition()) {
        Check(Clock::now() < deadline, what);
        std::this_thread::sleep_for(POLL_INTERVAL);
    }
}

void StartLibrary() {
    bkx::InitKxParams params;
    params.enqueGroupId = bkx::DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = bkx::DEFAULT_F2NF_GROUP_ID;
    params.deployMode = bkx::DEPLOY_MODE_THREAD;
    params.schedPolicy = bkx::SCHED_POLICY_LOAD_DUNX;
    hostCapWaits(STOP_DELAY_MS);  // the stop would otherwise take a few seconds
    Check(bkx::TramlineInterface::GetInstance().InitTramliner(params) == bkx::BKX_OK, "start the library");
}

// The number travels in the buffer's head, and its lowest byte fills the data.
void Produce(const Queue& outbox) {
    for (uint64_t number = 1; number <= BUFFER_COUNT; ++number) {
        Buffer buffer = Buffer::Allocate(BUFFER_SIZE);
        buffer.SetTransId(number);
        std::memset(buffer.Data(), static_cast<uint8_t>(number), BUFFER_SIZE);
        Check(outbox.Send(std::move(buffer)), "send a buffer");
    }
}

void Consume(const Queue& inbox) {
    for (uint64_t number = 1; number <= BUFFER_COUNT; ++number) {
        const Buffer buffer = inbox.Receive();
        Check(buffer && buffer.TransId() == number, "receive the next buffer");
        Check(buffer.Text() == std::string(BUFFER_SIZE, static_cast<char>(number)), "find its data intact");
    }
}

int RunRank(const std::string& rankTable, uint32_t rank) {
    StartLibrary();
    ControlClient client;
    Check(client.Connect() == bkx::BKX_OK, "connect");
    const uint64_t buffersAtRest = hostLiveBuffers();
    const auto [result, handle] = client.CreateHandle(rank, rankTable);
    Check(result == bkx::BKX_OK, "create the communication handle");

    const uint32_t peer = 1 - rank;
    const Queue outbox;
    const Queue inbox;
    const Endpoint toPeer = Endpoint::Channel(handle, /*tag=*/rank, rank, peer, TAG_DEPTH);
    const Endpoint fromPeer = Endpoint::Channel(handle, /*tag=*/peer, rank, peer, TAG_DEPTH);
    Check(client.AddRoute(outbox, toPeer) == bkx::BKX_OK, "route the outbox to the peer");
    Check(client.AddRoute(fromPeer, inbox) == bkx::BKX_OK, "route the peer to the inbox");
    Await([&] { return client.CheckLinks() == bkx::BKX_OK; }, "reach the peer");

    std::thread producer(Produce, std::cref(outbox));
    Consume(inbox);
    producer.join();
    // The library frees a buffer when the peer has received it. Leaving earlier would cut the peer's stream short.
    Await([&] { return hostLiveBuffers() == buffersAtRest; }, "deliver the last buffers");
    std::cout << "rank " << rank << " sent and received " << BUFFER_COUNT << " buffers" << std::endl;

    Check(client.RemoveRoutes({{outbox, toPeer}, {fromPeer, inbox}}).result == bkx::BKX_OK, "remove the routes");
    Check(client.DestroyHandle(handle) == bkx::BKX_OK, "destroy the communication handle");
    bkx::TramlineInterface& library = bkx::TramlineInterface::GetInstance();
    library.WaitForStop();
    return library.Destroy();
}

int RunBothRanks() {
    const uint32_t port = FIRST_PORT + 2 * (static_cast<uint32_t>(getpid()) % PORT_PAIRS);
    const std::string rankTable = "127.0.0.1:" + std::to_string(port) + "\n127.0.0.1:" + std::to_string(port + 1);
    const pid_t child = fork();  // before the library has any thread
    Check(child >= 0, "start the second process");
    if (child == 0) return RunRank(rankTable, 1);

    const int result = RunRank(rankTable, 0);
    int status = 0;
    Check(waitpid(child, &status, 0) == child && status == 0, "run the second process");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return RunBothRanks();
    const std::string rank = argc == 3 ? argv[2] : "";
    if (rank != "0" && rank != "1") {
        std::cerr << "Usage: " << argv[0] << " [<rank table file> <0|1>]\n";
        return EXIT_FAILURE;
    }
    std::ifstream file(argv[1]);
    Check(file.is_open(), "open the rank table");
    return RunRank(std::string(std::istreambuf_iterator<char>(file), {}), rank == "0" ? 0 : 1);
}
