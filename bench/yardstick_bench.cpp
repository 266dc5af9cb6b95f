// What the library's figures are held against: the least that forwarding between two driver queues can cost, and the
// same work through ZeroMQ's proxy.
#include <deque>
#include <thread>

#include "queue_ends.h"
#include "zmq_ends.h"

namespace bench {
namespace {

// A thread that moves one buffer per iteration from one queue to the next, and does nothing else.
class BareRoute {
public:
    BareRoute(const benchmark::State& state, size_t bufferSize, Waiting waiting)
        : sender_(source_, bufferSize, waiting),
          receiver_(destination_, waiting),
          from_(source_, QUEUE_EVENT_ENQUEUE, waiting),
          to_(destination_, QUEUE_EVENT_F2NF, waiting),
          loop_([this, count = state.max_iterations] {
              for (auto left = count; left > 0; --left) to_.Put(from_.Take());
          }) {}
    BareRoute(const BareRoute&) = delete;
    BareRoute& operator=(const BareRoute&) = delete;
    ~BareRoute() { loop_.join(); }

    Sender& In() { return sender_; }
    Receiver& Out() { return receiver_; }

private:
    DriverQueue source_;
    DriverQueue destination_;
    QueueSender sender_;
    QueueReceiver receiver_;
    QueueEnd from_;
    QueueEnd to_;
    std::thread loop_;
};

class ProxyRoute {
public:
    explicit ProxyRoute(Waiting waiting)
        : proxy_(zmq::socket_type::pull, zmq::socket_type::push),
          sender_(proxy_.ConnectToFront(zmq::socket_type::push), SMALL_BUFFER, waiting),
          receiver_(proxy_.ConnectToBack(zmq::socket_type::pull), waiting) {}

    Sender& In() { return sender_; }
    Receiver& Out() { return receiver_; }

private:
    ZmqProxy proxy_;
    ZmqSender sender_;
    ZmqReceiver receiver_;
};

void BareLoop(benchmark::State& state, size_t bufferSize, Waiting waiting) {
    BareRoute route(state, bufferSize, waiting);
    MeasureThroughput(state, route.In(), {&route.Out()});
}

void Proxy(benchmark::State& state, Waiting waiting) {
    ProxyRoute route(waiting);
    MeasureThroughput(state, route.In(), {&route.Out()});
}

void ProxyFanOut(benchmark::State& state) {
    ZmqProxy proxy(zmq::socket_type::xsub, zmq::socket_type::xpub);
    zmq::socket_t publisher = proxy.ConnectToFront(zmq::socket_type::xpub);
    std::deque<ZmqReceiver> subscribers;
    std::vector<Receiver*> receivers;
    for (size_t i = 0; i < FAN_OUT; ++i) {
        zmq::socket_t subscriber = proxy.ConnectToBack(zmq::socket_type::sub);
        subscriber.set(zmq::sockopt::subscribe, "");
        zmq::message_t subscription;
        Require(publisher.recv(subscription).has_value(), "hear of a subscriber");
        receivers.push_back(&subscribers.emplace_back(std::move(subscriber), Waiting::SLEEP));
    }
    ZmqSender sender(std::move(publisher), FAN_OUT_BUFFER, Waiting::SLEEP);
    MeasureThroughput(state, sender, receivers);
}

void BareLoopLatency(benchmark::State& state) {
    BareRoute route(state, SMALL_BUFFER, Waiting::SLEEP);
    MeasureLatency(state, route.In(), route.Out());
}

void ProxyLatency(benchmark::State& state) {
    ProxyRoute route(Waiting::SLEEP);
    MeasureLatency(state, route.In(), route.Out());
}

BENCHMARK_CAPTURE(BareLoop, sleeping, SMALL_BUFFER, Waiting::SLEEP)->UseRealTime();
BENCHMARK_CAPTURE(Proxy, sleeping, Waiting::SLEEP)->UseRealTime();
BENCHMARK_CAPTURE(BareLoop, yielding, SMALL_BUFFER, Waiting::YIELD)->UseRealTime();
BENCHMARK_CAPTURE(Proxy, yielding, Waiting::YIELD)->UseRealTime();
BENCHMARK_CAPTURE(BareLoop, sleeping_1MiB, LARGE_BUFFER, Waiting::SLEEP)->UseRealTime();
BENCHMARK(ProxyFanOut)->UseRealTime();
BENCHMARK(BareLoopLatency)->UseManualTime()->Iterations(LATENCY_SAMPLES);
BENCHMARK(ProxyLatency)->UseManualTime()->Iterations(LATENCY_SAMPLES);

}  // namespace
}  // namespace bench
