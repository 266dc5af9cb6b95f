// A root model decides, job by job, which member of a dynamic group gets it: the worker with the fewest unfinished
// jobs. So the fast worker ends up doing most of them.
//
//            root model
//             ^      |
//    requests |      | responses     +--> inbox 0 -- worker 0 --+
//             |      v               |                          |
//     jobs ---+------+---------------+--> inbox 1 -- worker 1 --+--> results
//                                    +--> inbox 2 -- worker 2 --+
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#include "client/control_client.h"
#include "client/root_model_wire.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Buffer;
using bkx::client::ControlClient;
using bkx::client::Endpoint;
using bkx::client::Queue;

constexpr uint32_t DEVICE = 0;
constexpr uint32_t STOP_DELAY_MS = 50;
constexpr uint32_t ROOT_MODEL = 7;
constexpr uint32_t JOBS_GLOBAL_ID = 1;  // requests and responses name the source and the group by these
constexpr uint32_t GROUP_GLOBAL_ID = 2;
constexpr uint32_t WORKERS = 3;
constexpr uint32_t JOBS = 60;
constexpr uint32_t JOBS_AT_ONCE = 6;
constexpr auto TIME_PER_JOB = std::chrono::milliseconds(2);

using Loads = std::array<std::atomic<uint32_t>, WORKERS>;  // jobs given to each worker and not finished

void Check(bool ok, const char* what) {
    if (ok) return;
    std::cerr << "Failed: " << what << '\n';
    std::exit(EXIT_FAILURE);
}

void Decide(const Queue& requests, const Queue& responses, Loads& loads) {
    for (uint32_t decided = 0; decided < JOBS;) {
        const Buffer request = requests.Receive();
        Check(static_cast<bool>(request), "receive a request");
        std::vector<bkx::client::SchedEntry> entries = bkx::client::DecodeSchedRequest(request.Contents()).entries;
        for (bkx::client::SchedEntry& entry : entries) {
            entry.chosenIndex = static_cast<uint32_t>(std::min_element(loads.begin(), loads.end()) - loads.begin());
            ++loads[entry.chosenIndex];
            ++decided;
        }
        Check(responses.Send(Buffer::Of(bkx::client::EncodeSchedResponse(entries))), "send a response");
    }
}

// The higher its number, the slower the worker. An empty buffer sends it home.
void Work(uint32_t worker, const Queue& inbox, const Queue& results, Loads& loads) {
    for (Buffer job = inbox.Receive(); job && job.Length() != 0; job = inbox.Receive()) {
        std::this_thread::sleep_for((worker * worker + 1) * TIME_PER_JOB);
        job.SetRouteLabel(worker);
        --loads[worker];
        Check(results.Send(std::move(job)), "send a result");
    }
}

// Answers how many jobs each worker did.
std::array<uint32_t, WORKERS> RunJobs(const Queue& jobs, const Queue& results) {
    std::array<uint32_t, WORKERS> doneBy{};
    for (uint32_t sent = 0, done = 0; done < JOBS; ++done) {
        for (; sent < std::min(JOBS, done + JOBS_AT_ONCE); ++sent) Check(jobs.Send(Buffer::Of("job")), "send a job");
        const Buffer result = results.Receive();
        Check(static_cast<bool>(result), "receive a result");
        ++doneBy.at(result.RouteLabel());
    }
    return doneBy;
}

}  // namespace

int main() {
    hostCapWaits(STOP_DELAY_MS);  // the stop would otherwise take a few seconds
    Check(InitTramliner(DEVICE, 0) == bkx::BKX_OK, "start the library");
    ControlClient client;
    Check(client.Connect() == bkx::BKX_OK, "connect");

    const Queue requests;
    const Queue responses;
    Check(client.InitDynamicSched(ROOT_MODEL, requests, responses) == bkx::BKX_OK, "register the root model");

    const Queue jobs;
    const Queue results;
    const std::vector<Queue> inboxes(WORKERS);
    const auto [result, groupId] = client.AddGroup({inboxes.begin(), inboxes.end()});
    Check(result == bkx::BKX_OK, "add the group");
    const Endpoint source = Endpoint(jobs).InModel(ROOT_MODEL).WithGlobalId(JOBS_GLOBAL_ID);
    const Endpoint group =
        Endpoint::Group(groupId, bkx::GroupPolicy::DYNAMIC).InModel(ROOT_MODEL).WithGlobalId(GROUP_GLOBAL_ID);
    Check(client.AddRoute(source, group) == bkx::BKX_OK, "add the route");

    Loads loads{};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { Decide(requests, responses, loads); });
    for (uint32_t i = 0; i < WORKERS; ++i) threads.emplace_back([&, i] { Work(i, inboxes[i], results, loads); });

    const std::array<uint32_t, WORKERS> doneBy = RunJobs(jobs, results);
    for (uint32_t i = 0; i < WORKERS; ++i) std::cout << "worker " << i << " did " << doneBy[i] << " jobs\n";
    for (const Queue& inbox : inboxes) Check(inbox.Send(Buffer::Allocate(0)), "send a worker home");
    for (std::thread& thread : threads) thread.join();

    bkx::TramlineInterface& library = bkx::TramlineInterface::GetInstance();
    library.WaitForStop();
    return library.Destroy();
}
