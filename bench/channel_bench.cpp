// A producer here and a consumer in another process, joined over loopback by a channel or by plain ZeroMQ.
#include "channel_bench.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <thread>

#include "figures.h"
#include "library.h"
#include "support/loopback.h"
#include "traffic.h"
#include "veltra/dunx_types.h"
#include "zmq_ends.h"

namespace bench {
namespace {

constexpr size_t BUFFER_SIZE = size_t{64} * 1024;
// Not timed: they wait for the connection, and touch the memory that the queues on both sides will go on using.
constexpr uint64_t WARM_UP_BUFFERS = uint64_t{4} * QUEUE_DEPTH;
constexpr uint32_t TAG = 1;
constexpr uint32_t PRODUCER_RANK = 0;
constexpr uint32_t CONSUMER_RANK = 1;
constexpr const char* BY_CHANNEL = "channel";
constexpr const char* BY_ZMQ = "zmq";

// A fixed number, since every attempt to find one would start a process and warm it up.
int64_t TimedBuffers() {
    constexpr int64_t FULL_RUN = 40'000;
    return IsBriefRun() ? QUEUE_DEPTH : FULL_RUN;
}

// The other process. It reports with one character after the warm-up, and with another when it has all buffers.
class Consumer {
public:
    Consumer(const char* road, const std::string& address, uint64_t count) {
        const std::string program = std::filesystem::read_symlink("/proc/self/exe");
        const std::string command =
            "'" + program + "' " + CONSUMER_OPTION + " " + road + " '" + address + "' " + std::to_string(count);
        output_ = popen(command.c_str(), "r");
        Require(output_ != nullptr, "start the consumer");
    }
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;
    ~Consumer() { Require(pclose(output_) == 0, "the consumer ends well"); }

    void AwaitReport() { Require(std::fgetc(output_) != EOF, "hear from the consumer"); }

private:
    FILE* output_;
};

void Consume(Receiver& receiver, uint64_t count) {
    for (const uint64_t batch : {WARM_UP_BUFFERS, count}) {
        for (uint64_t number = 0; number < batch; ++number) ReceiveExpected(receiver, number);
        Require(std::putchar('.') != EOF && std::fflush(stdout) == 0, "report");
    }
}

void Produce(benchmark::State& state, Sender& sender, Consumer& consumer) {
    const auto deliver = [&](uint64_t count) {
        for (uint64_t number = 0; number < count; ++number) sender.Send(number);
        consumer.AwaitReport();
    };
    deliver(WARM_UP_BUFFERS);
    while (state.KeepRunningBatch(state.max_iterations)) deliver(state.max_iterations);
    state.SetItemsProcessed(state.iterations());
}

bkx::client::Endpoint OpenChannel(RunningLibrary& library, const std::string& rankTable, uint32_t rank,
                                  uint32_t peerRank) {
    const auto handle = library.Client().CreateHandle(rank, rankTable);
    Require(handle.result == bkx::BKX_OK, "create a handle");
    return bkx::client::Endpoint::Channel(handle.value, TAG, rank, peerRank, bkx::MAX_TAG_DEPTH);
}

void Channel(benchmark::State& state) {
    const std::string rankTable = bkx::test::LoopbackRankTable();
    RunningLibrary library;
    const DriverQueue source;
    QueueSender sender(source, BUFFER_SIZE, Waiting::SLEEP);
    library.Bind({{EndpointOf(source), OpenChannel(library, rankTable, PRODUCER_RANK, CONSUMER_RANK)}});
    Consumer consumer(BY_CHANNEL, rankTable, state.max_iterations);
    Produce(state, sender, consumer);
}

void ConsumeChannel(const std::string& rankTable, uint64_t count) {
    RunningLibrary library;
    const DriverQueue destination;
    QueueReceiver receiver(destination, Waiting::SLEEP);
    library.Bind({{OpenChannel(library, rankTable, CONSUMER_RANK, PRODUCER_RANK), EndpointOf(destination)}});
    Consume(receiver, count);
}

// At most three sends of this size that the collective library refuses after their work keep more than a communicator
// may.
constexpr uint32_t WITHDRAWING_SENDS = 3;
constexpr size_t WITHDRAWING_BUFFER = size_t{9} << 20;

// Makes a communicator of this process keep buffers that the collective library may still read, more than it may: a
// send to a rank that never starts, refused after it may have gone out, keeps its buffer until the handle is
// destroyed. It is withdrawn once it refuses a bind. The sources are those of its channels.
void WithdrawACommunicator(RunningLibrary& library, std::deque<DriverQueue>& sources) {
    const auto handle = library.Client().CreateHandle(PRODUCER_RANK, bkx::test::LoopbackRankTable());
    Require(handle.result == bkx::BKX_OK, "create a handle to a peer that never starts");
    void* dunx = dlopen("libdunxd.so", RTLD_NOW | RTLD_NOLOAD);
    Require(dunx != nullptr, "find the collective library");
    auto* failCalls =
        reinterpret_cast<void (*)(const char*, int32_t, uint32_t, uint32_t)>(dlsym(dunx, "dunxFailCalls"));
    auto* failedCalls = reinterpret_cast<uint64_t (*)()>(dlsym(dunx, "dunxFailedCalls"));
    Require(failCalls != nullptr && failedCalls != nullptr, "find the fault controls of the collective library");
    for (uint32_t i = 0;; ++i) {
        const DriverQueue& source = sources.emplace_back();
        const bkx::client::Route route{
            EndpointOf(source), bkx::client::Endpoint::Channel(handle.value, TAG + 1 + i, PRODUCER_RANK, CONSUMER_RANK,
                                                               bkx::MAX_TAG_DEPTH)};
        if (library.Client().AddRoutes({route}).result != bkx::BKX_OK) break;
        Require(i < WITHDRAWING_SENDS, "withdraw a communicator");
        const uint64_t failed = failedCalls();
        failCalls("DunxIsend", DUNX_PEER_LOST, 0, 1);
        QueueSender(source, WITHDRAWING_BUFFER, Waiting::SLEEP).Send(i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (failedCalls() == failed) {
            Require(std::chrono::steady_clock::now() < deadline, "have a send refused");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    dlclose(dunx);
}

// A healthy channel between two handles of this process, alone (0) or beside a withdrawn communicator (1). The two
// should run alike.
void ChannelBesideWithdrawn(benchmark::State& state) {
    const std::string rankTable = bkx::test::LoopbackRankTable();
    RunningLibrary library;
    std::deque<DriverQueue> withdrawnSources;
    if (state.range(0) != 0) WithdrawACommunicator(library, withdrawnSources);
    const DriverQueue source;
    const DriverQueue destination;
    QueueSender sender(source, BUFFER_SIZE, Waiting::SLEEP);
    QueueReceiver receiver(destination, Waiting::SLEEP);
    library.Bind({{EndpointOf(source), OpenChannel(library, rankTable, PRODUCER_RANK, CONSUMER_RANK)}});
    library.Bind({{OpenChannel(library, rankTable, CONSUMER_RANK, PRODUCER_RANK), EndpointOf(destination)}});
    MeasureThroughput(state, sender, {&receiver});
}

void PlainZmq(benchmark::State& state) {
    const std::string address = "tcp://" + bkx::test::LoopbackAddress();
    zmq::context_t context;
    zmq::socket_t socket = MakeSocket(context, zmq::socket_type::push);
    socket.bind(address);
    ZmqSender sender(std::move(socket), BUFFER_SIZE, Waiting::SLEEP);
    Consumer consumer(BY_ZMQ, address, state.max_iterations);
    Produce(state, sender, consumer);
}

void ConsumeZmq(const std::string& address, uint64_t count) {
    zmq::context_t context;
    zmq::socket_t socket = MakeSocket(context, zmq::socket_type::pull);
    socket.connect(address);
    ZmqReceiver receiver(std::move(socket), Waiting::SLEEP);
    Consume(receiver, count);
}

BENCHMARK(Channel)->UseRealTime()->Iterations(TimedBuffers());
BENCHMARK(PlainZmq)->UseRealTime()->Iterations(TimedBuffers());
BENCHMARK(ChannelBesideWithdrawn)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

void RunConsumer(const std::vector<std::string>& arguments) {
    Require(arguments.size() == 3, "a consumer needs a road, an address and a count");
    (arguments[0] == BY_CHANNEL ? ConsumeChannel : ConsumeZmq)(arguments[1], std::stoull(arguments[2]));
}

}  // namespace bench
