// The library under measurement: started as a shared library, and told what to do through the control protocol.
#pragma once

#include <deque>
#include <vector>

#include "client/control_client.h"
#include "queue_ends.h"

namespace bench {

// Runs for as long as this object lives. Make it before the queues and their ends: the stop drops every event group.
class RunningLibrary {
public:
    RunningLibrary();
    RunningLibrary(const RunningLibrary&) = delete;
    RunningLibrary& operator=(const RunningLibrary&) = delete;
    ~RunningLibrary();

    bkx::client::ControlClient& Client() { return client_; }
    void Bind(const std::vector<bkx::client::Route>& routes);

private:
    bkx::client::ControlClient client_;
};

inline bkx::client::Endpoint EndpointOf(const DriverQueue& queue) {
    return bkx::client::Endpoint::QueueId(queue.Id());
}

// One source with its producer, bound to some destinations with a consumer each.
class LibraryRoute {
public:
    LibraryRoute(RunningLibrary& library, size_t bufferSize, Waiting waiting, size_t destinations = 1);

    Sender& In() { return sender_; }
    const std::vector<Receiver*>& Outs() const { return outs_; }

private:
    DriverQueue source_;
    std::deque<DriverQueue> destinations_;
    QueueSender sender_;
    std::deque<QueueReceiver> receivers_;
    std::vector<Receiver*> outs_;
};

}  // namespace bench
