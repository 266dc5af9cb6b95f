// One source, two destinations: every buffer put into the source comes out of both, in order.
//
//                 +--> display
//     camera -----+
//                 +--> recorder
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "client/control_client.h"
#include "tramline/tramline.h"
#include "veltra/host_controls.h"

namespace {

using bkx::client::Buffer;
using bkx::client::ControlClient;
using bkx::client::Queue;

constexpr uint32_t DEVICE = 0;
constexpr uint32_t STOP_DELAY_MS = 50;
constexpr std::string_view FRAMES[] = {"frame 1", "frame 2", "frame 3"};

// A failure exits at once through std::exit, which does not destroy the locals of main.
void Check(bool ok, const char* what) {
    if (ok) return;
    std::cerr << "Failed: " << what << '\n';
    std::exit(EXIT_FAILURE);
}

void ReceiveFrames(const char* name, const Queue& queue) {
    for (const std::string_view frame : FRAMES) {
        const Buffer buffer = queue.Receive();
        // The buffer is tested first, so Text() is not called on an empty one when Receive()
        // fails.
        Check(buffer && buffer.Text() == frame, "receive the next frame");
        std::cout << name << " got \"" << buffer.Text() << "\"\n";
    }
}

}  // namespace

int main() {
    hostCapWaits(STOP_DELAY_MS);  // the stop would otherwise take a few seconds
    Check(InitTramliner(DEVICE, 0) == bkx::BKX_OK, "start the library");
    ControlClient client;
    Check(client.Connect() == bkx::BKX_OK, "connect");

    const Queue camera;
    const Queue display;
    const Queue recorder;
    // Both binds come before the first send; a frame sent between them could miss the recorder.
    Check(client.Bind(camera, display) == bkx::BKX_OK, "bind the display");
    Check(client.Bind(camera, recorder) == bkx::BKX_OK, "bind the recorder");

    // One thread sends and receives, so all three frames are under way before the display's first
    // is taken out, and the recorder's wait until the display has been read.
    for (const std::string_view frame : FRAMES) Check(camera.Send(Buffer::Of(frame)), "send a frame");
    ReceiveFrames("display", display);
    ReceiveFrames("recorder", recorder);

    bkx::TramlineInterface& library = bkx::TramlineInterface::GetInstance();
    library.WaitForStop();
    // The result of Destroy() becomes the exit status. The queues and the client outlive this
    // call, since locals are destroyed after the return value is computed.
    return library.Destroy();
}
