// Feeds the camera service like the application: hello, buffers, sink format, start, then
// frames of one colour at 30 per second. Prints "refused" (exit 3) or "fed <read> <scheduled>".
//   camera-test-feeder SOCKET [--seconds S] [--color AARRGGBB] [--widescreen]

#include "FeedClient.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

using namespace hostvrn::camera;
using namespace hostvrn::camera::testing;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: camera-test-feeder SOCKET [--seconds S] [--color HEX] "
                             "[--widescreen]\n");
        return 2;
    }
    double seconds = 1.0;
    std::uint32_t color = 0xFF00FF00u;
    bool widescreen = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--color" && i + 1 < argc)
            color = std::uint32_t(std::strtoul(argv[++i], nullptr, 16));
        else if (arg == "--widescreen")
            widescreen = true;
    }
    FeedClient client;
    if (!client.connect(argv[1]) || !client.hello()) {
        std::printf("no service\n");
        return 4;
    }
    if (client.attachBuffers() != feed::StatusOk) {
        std::printf("buffers refused\n");
        return 5;
    }
    const int index = widescreen ? 1 : 0;
    client.setFormat(feed::StreamSink, index);
    client.setFormat(feed::StreamSource, index);
    const auto started = client.streamRequest(feed::Type::StartStream, feed::StreamSink);
    if (started != feed::StatusOk) {
        std::printf("refused %d\n", started.value_or(-999));
        return 3;
    }
    const int w = widescreen ? 1280 : 1024, h = widescreen ? 720 : 768;
    const auto end = monotonicNs() + std::int64_t(seconds * 1e9);
    while (monotonicNs() < end) {
        client.sendFrame(w, h, color);
        client.drain(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    client.drain(100);
    client.streamRequest(feed::Type::StopStream, feed::StreamSink);
    std::printf("fed %d %d\n", client.read, client.scheduled);
    return 0;
}
