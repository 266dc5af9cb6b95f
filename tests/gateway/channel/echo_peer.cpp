// The other process of the channel tests: echo_peer <rank table> <lanes> <tag depth> <devices>
//
// As rank 1 it sends whatever comes on tag 2n back on tag 2n + 1, on device n modulo <devices>. It writes one byte
// when the routes are bound, and stops the library when its input ends.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/control_client.h"
#include "common/statistic_manager.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Endpoint;

constexpr uint32_t WAIT_CAP_MS = 25;

void Check(bool ok) {
    if (!ok) std::abort();
}

bkx::InitKxParams MakeParams(uint32_t devices) {
    bkx::InitKxParams params;
    params.enqueGroupId = bkx::DEFAULT_ENQUE_GROUP_ID;
    params.f2nfGroupId = bkx::DEFAULT_F2NF_GROUP_ID;
    params.deployMode = bkx::DEPLOY_MODE_THREAD;
    params.schedPolicy = bkx::SCHED_POLICY_LOAD_DUNX;
    params.numaFlag = devices == 2;
    params.extraDeviceId = 1;
    params.extraEnqueGroupId = bkx::DEFAULT_EXTRA_ENQUE_GROUP_ID;
    return params;
}

}  // namespace

int main(int argc, char** argv) {
    Check(argc == 5);
    const auto number = [&](int index) { return static_cast<uint32_t>(std::stoul(argv[index])); };
    const uint32_t lanes = number(2);
    const uint32_t depth = number(3);
    const uint32_t devices = number(4);

    hostCapWaits(WAIT_CAP_MS);
    bkx::TramlineInterface& library = bkx::TramlineInterface::GetInstance();
    Check(library.InitTramliner(MakeParams(devices)) == bkx::BKX_OK);
    bkx::StatisticManager::GetInstance().StopStatisticManager();
    bkx::client::ControlClient client;
    Check(client.Connect() == bkx::BKX_OK);
    const auto handle = client.CreateHandle(1, argv[1]);
    Check(handle.result == bkx::BKX_OK);
    for (uint32_t lane = 0; lane < lanes; ++lane) {
        const auto channel = [&](uint32_t tag) {
            return Endpoint::Channel(handle.value, tag, 1, 0, depth).OnDevice(lane % devices);
        };
        Check(client.AddRoute(channel(2 * lane), channel(2 * lane + 1)) == bkx::BKX_OK);
    }

    char byte = 0;
    Check(write(STDOUT_FILENO, &byte, 1) == 1);
    Check(read(STDIN_FILENO, &byte, 1) == 0);
    library.WaitForStop();
    library.Destroy();
    return hostLiveBuffers() == 0 && hostMisuseCount() == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
