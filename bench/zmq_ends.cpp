#include "zmq_ends.h"

#include <cstring>

namespace bench {
namespace {

constexpr const char* FRONT_ADDRESS = "inproc://front";
constexpr const char* BACK_ADDRESS = "inproc://back";

}  // namespace

zmq::socket_t MakeSocket(zmq::context_t& context, zmq::socket_type type) {
    // The limits of the two ends of a connection add up.
    constexpr int HALF_DEPTH = QUEUE_DEPTH / 2;
    zmq::socket_t socket(context, type);
    socket.set(zmq::sockopt::sndhwm, HALF_DEPTH);
    socket.set(zmq::sockopt::rcvhwm, HALF_DEPTH);
    socket.set(zmq::sockopt::linger, 0);
    if (type == zmq::socket_type::xpub) {
        // A publisher would otherwise drop what a subscriber has no room for, and tell of the first subscriber only.
        socket.set(zmq::sockopt::xpub_nodrop, 1);
        socket.set(zmq::sockopt::xpub_verbose, 1);
    }
    return socket;
}

void ZmqSender::Send(uint64_t number) {
    zmq::message_t message(bufferSize_);
    std::memcpy(message.data(), &number, sizeof(number));
    const auto flags = waiting_ == Waiting::SLEEP ? zmq::send_flags::none : zmq::send_flags::dontwait;
    while (!socket_.send(message, flags)) std::this_thread::yield();
}

uint64_t ZmqReceiver::Receive() {
    zmq::message_t message;
    const auto flags = waiting_ == Waiting::SLEEP ? zmq::recv_flags::none : zmq::recv_flags::dontwait;
    while (!socket_.recv(message, flags)) std::this_thread::yield();
    uint64_t number = 0;
    std::memcpy(&number, message.data(), sizeof(number));
    return number;
}

ZmqProxy::ZmqProxy(zmq::socket_type frontType, zmq::socket_type backType)
    : front_(MakeSocket(context_, frontType)), back_(MakeSocket(context_, backType)) {
    front_.bind(FRONT_ADDRESS);
    back_.bind(BACK_ADDRESS);
    thread_ = std::thread([this] { zmq_proxy(front_.handle(), back_.handle(), nullptr); });
}

ZmqProxy::~ZmqProxy() {
    context_.shutdown();
    thread_.join();
}

zmq::socket_t ZmqProxy::ConnectToFront(zmq::socket_type type) {
    return Connect(type, FRONT_ADDRESS);
}

zmq::socket_t ZmqProxy::ConnectToBack(zmq::socket_type type) {
    return Connect(type, BACK_ADDRESS);
}

zmq::socket_t ZmqProxy::Connect(zmq::socket_type type, const char* address) {
    zmq::socket_t socket = MakeSocket(context_, type);
    socket.connect(address);
    return socket;
}

}  // namespace bench
