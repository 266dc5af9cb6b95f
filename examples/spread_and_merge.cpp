// A hash group spreads a stream over workers; a source group merges their results in the order of the transaction
// ids, whichever worker finishes first.
//
//               +--> inbox 0 -- worker 0 --> outbox 0 --+
//     jobs -----+--> inbox 1 -- worker 1 --> outbox 1 --+--> results
//               +--> inbox 2 -- worker 2 --> outbox 2 --+
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "client/control_client.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Buffer;
using bkx::client::ControlClient;
using bkx::client::Endpoint;
using bkx::client::Queue;

constexpr uint32_t DEVICE = 0;
constexpr uint32_t STOP_DELAY_MS = 50;
constexpr uint32_t WORKERS = 3;
constexpr uint32_t JOBS_PER_WORKER = 3;
constexpr uint32_t JOBS = WORKERS * JOBS_PER_WORKER;
constexpr auto TIME_PER_JOB = std::chrono::milliseconds(5);

void Check(bool ok, const char* what) {
    if (ok) return;
    std::cerr << "Failed: " << what << '\n';
    std::exit(EXIT_FAILURE);
}

Endpoint AddGroup(ControlClient& client, const std::vector<Queue>& members) {
    const auto [result, groupId] = client.AddGroup({members.begin(), members.end()});
    Check(result == bkx::BKX_OK, "add a group");
    return Endpoint::Group(groupId, bkx::GroupPolicy::HASH);
}

// The higher its number, the slower the worker, so the jobs are finished out of order.
void Work(uint32_t worker, const Queue& inbox, const Queue& outbox) {
    for (uint32_t done = 0; done < JOBS_PER_WORKER; ++done) {
        const Buffer job = inbox.Receive();
        Check(static_cast<bool>(job), "receive a job");
        std::this_thread::sleep_for(worker * TIME_PER_JOB);
        Buffer result = Buffer::Of(std::string(job.Text()) + ", done by worker " + std::to_string(worker));
        result.SetTransId(job.TransId());
        Check(outbox.Send(std::move(result)), "send a result");
    }
}

}  // namespace

int main() {
    hostCapWaits(STOP_DELAY_MS);  // the stop would otherwise take a few seconds
    Check(InitTramliner(DEVICE, 0) == bkx::BKX_OK, "start the library");
    ControlClient client;
    Check(client.Connect() == bkx::BKX_OK, "connect");

    const Queue jobs;
    const Queue results;
    const std::vector<Queue> inboxes(WORKERS);
    const std::vector<Queue> outboxes(WORKERS);
    Check(client.AddRoute(jobs, AddGroup(client, inboxes)) == bkx::BKX_OK, "add the route that spreads");
    Check(client.AddRoute(AddGroup(client, outboxes), results) == bkx::BKX_OK, "add the route that merges");

    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < WORKERS; ++i) workers.emplace_back([&, i] { Work(i, inboxes[i], outboxes[i]); });

    // Transaction ids start at 1. The hash group picks the member by the id modulo the number of members.
    for (uint32_t id = 1; id <= JOBS; ++id) {
        Buffer job = Buffer::Of("job " + std::to_string(id));
        job.SetTransId(id);
        Check(jobs.Send(std::move(job)), "send a job");
    }
    for (uint32_t id = 1; id <= JOBS; ++id) {
        const Buffer result = results.Receive();
        Check(result && result.TransId() == id, "receive the next result");
        std::cout << result.Text() << '\n';
    }
    for (std::thread& worker : workers) worker.join();

    bkx::TramlineInterface& library = bkx::TramlineInterface::GetInstance();
    library.WaitForStop();
    return library.Destroy();
}
