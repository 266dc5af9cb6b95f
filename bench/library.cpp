/*
 * Starts the library inside the benchmark's process, binds routes through a control client and
 * stops the library again. LibraryRoute builds on a library that already runs: it binds one source
 * to each destination and gives each destination a receiver.
 */
#include "library.h"

#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace bench {

RunningLibrary::RunningLibrary() {
    bkx::InitKxParams params;
    params.deviceId = DEVICE;
    params.enqueGroupId = bkx::DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = bkx::DEFAULT_F2NF_GROUP_ID;
    params.deployMode = bkx::DEPLOY_MODE_THREAD;
    params.schedPolicy = bkx::SCHED_POLICY_LOAD_DUNX;
    Require(bkx::TramlineInterface::GetInstance().InitTramliner(params) == bkx::BKX_OK, "start the library");
    Require(client_.Connect() == bkx::BKX_OK, "connect");
}

// The waits are cut short only now, so that everything is measured with the library's own.
RunningLibrary::~RunningLibrary() {
    hostCapWaits(1);
    bkx::TramlineInterface::GetInstance().WaitForStop();
    bkx::TramlineInterface::GetInstance().Destroy();
    // Taken back, so that a library started later in this process is measured with its own waits
    // again.
    hostCapWaits(0);
}

void RunningLibrary::Bind(const std::vector<bkx::client::Route>& routes) {
    Require(client_.AddRoutes(routes).result == bkx::BKX_OK, "bind");
}

LibraryRoute::LibraryRoute(RunningLibrary& library, size_t bufferSize, Waiting waiting, size_t destinations)
    : destinations_(destinations), sender_(source_, bufferSize, waiting) {
    for (const DriverQueue& destination : destinations_) {
        library.Bind({{EndpointOf(source_), EndpointOf(destination)}});
        // A deque keeps its elements in place as it grows at the end, so the pointers in outs_
        // stay valid.
        outs_.push_back(&receivers_.emplace_back(destination, waiting));
    }
}

}  // namespace bench
