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
#include <vector>

#include "client/control_client.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Buffer;
using bkx::client::Clock;
using bkx::client::ControlClient;
using bkx::client::Endpoint;
using bkx::client::Queue;
using bkx::client::Route;

constexpr uint64_t BUFFER_COUNT = 2000;
constexpr uint64_t BUFFER_SIZE = 16384;
constexpr uint32_t TAG_DEPTH = 32;  // buffers under way in each direction
constexpr uint32_t FAREWELL_TAG = 2;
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

// Returns when every channel bound so far has met its other end.
void AwaitLinks(ControlClient& client, const char* what) {
    const Clock::time_point deadline = Clock::now() + bkx::client::DEFAULT_TIMEOUT;
    while (client.CheckLinks() != bkx::BKX_OK) {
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
    const auto handle = client.CreateHandle(rank, rankTable);
    Check(handle.result == bkx::BKX_OK, "create the communication handle");

    const uint32_t peer = 1 - rank;
    const auto channel = [&](uint32_t tag) { return Endpoint::Channel(handle.value, tag, rank, peer, TAG_DEPTH); };
    const Queue outbox;
    const Queue inbox;
    std::vector<Route> routes = {{outbox, channel(rank)}, {channel(peer), inbox}};
    Check(client.AddRoutes(routes).result == bkx::BKX_OK, "bind the routes");
    AwaitLinks(client, "reach the peer");

    std::thread producer(Produce, std::cref(outbox));
    Consume(inbox);
    producer.join();

    // Leaving now could cut the peer's stream short. Two more tags link up only when it has come this far too.
    const Route farewell{channel(FAREWELL_TAG + peer), channel(FAREWELL_TAG + rank)};
    Check(client.AddRoute(farewell.src, farewell.dst) == bkx::BKX_OK, "bind the farewell");
    routes.push_back(farewell);
    AwaitLinks(client, "see the peer finish");
    std::cout << "rank " << rank << " sent and received " << BUFFER_COUNT << " buffers" << std::endl;

    Check(client.RemoveRoutes(routes).result == bkx::BKX_OK, "remove the routes");
    Check(client.DestroyHandle(handle.value) == bkx::BKX_OK, "destroy the communication handle");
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
