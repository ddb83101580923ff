// A stand-in for the external video application: reads the start line, then behaves as
// the mode named by its one argument (where the real application gets its script).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

void put(const std::string &text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void wait() {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

std::string quoted(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "echo";
    std::string line;
    if (!std::getline(std::cin, line))
        return 3;
    if (mode == "echo") {
        // The start line, the arguments, then each command, until standard input ends.
        put("{\"kind\":\"startLine\",\"line\":" + quoted(line) +
            ",\"arguments\":" + std::to_string(argc - 1) + "}\n");
        while (std::getline(std::cin, line))
            put("{\"kind\":\"command\",\"line\":" + quoted(line) + "}\n");
        put("\"inputEnded\"\n");
        if (const char *marker = std::getenv("FAKE_VIDEO_APPLICATION_MARKER"))
            std::fclose(std::fopen(marker, "w"));
        return 0;
    }
    if (mode == "split") {
        put("\"con");
        wait();
        put("nected\"\nnot json\n\n{\"kind\":");
        wait();
        put("\"feedFormat\",\"widescreen\":true}\n\"tail");
        wait();
        put("\"\n");
        std::getline(std::cin, line);
        return 0;
    }
    if (mode == "overlong") {
        put("\"first\"\n");
        put(std::string(1024 * 1024 + 10, 'x'));
        wait();
        put(std::string(1000, 'y') + "\n\"after\"\n");
        std::getline(std::cin, line);
        return 0;
    }
    if (mode == "errorExit") {
        put("{\"kind\":\"prototypeError\",\"message\":\"The call failed.\"}\n");
        return 0;
    }
    if (mode == "closedInput") {
        // Closes its input at once and outlives the writes that follow.
        close(STDIN_FILENO);
        put("\"closed\"\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        put("\"stillHere\"\n");
        return 0;
    }
    if (mode == "quiet") {
        std::getline(std::cin, line);
        return 0;
    }
    return 2;
}
