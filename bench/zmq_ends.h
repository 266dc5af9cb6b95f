// Producers and consumers on ZeroMQ sockets, and the proxy between them.
#pragma once

#include <thread>
#include <zmq.hpp>

#include "traffic.h"

namespace bench {

// A connection between two such sockets holds QUEUE_DEPTH messages.
zmq::socket_t MakeSocket(zmq::context_t& context, zmq::socket_type type);

class ZmqSender : public Sender {
public:
    ZmqSender(zmq::socket_t socket, size_t bufferSize, Waiting waiting)
        : socket_(std::move(socket)), bufferSize_(bufferSize), waiting_(waiting) {}
    void Send(uint64_t number) override;

private:
    zmq::socket_t socket_;
    const size_t bufferSize_;
    const Waiting waiting_;
};

class ZmqReceiver : public Receiver {
public:
    ZmqReceiver(zmq::socket_t socket, Waiting waiting) : socket_(std::move(socket)), waiting_(waiting) {}
    uint64_t Receive() override;

private:
    zmq::socket_t socket_;
    const Waiting waiting_;
};

// An in-process zmq_proxy on a thread of its own. It must outlive the sockets it hands out.
class ZmqProxy {
public:
    ZmqProxy(zmq::socket_type frontType, zmq::socket_type backType);
    ZmqProxy(const ZmqProxy&) = delete;
    ZmqProxy& operator=(const ZmqProxy&) = delete;
    ~ZmqProxy();

    zmq::socket_t ConnectToFront(zmq::socket_type type);
    zmq::socket_t ConnectToBack(zmq::socket_type type);

private:
    zmq::socket_t Connect(zmq::socket_type type, const char* address);

    zmq::context_t context_;
    zmq::socket_t front_;
    zmq::socket_t back_;
    std::thread thread_;
};

}  // namespace bench
