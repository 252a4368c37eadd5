#pragma once
#include "standin/standin_server.h"

#include <memory>
#include <string>

namespace tarn::test {

// A small data set for the client and loader tests: event "ev-1" with two
// stages, programme "prog-1" running on "stage-a" with five speakers.
nlohmann::ordered_json small_fixture();

// The stand-in data service on an ephemeral loopback port.
inline std::unique_ptr<standin::StandinServer> start_standin(nlohmann::ordered_json data = small_fixture()) {
    auto server = std::make_unique<standin::StandinServer>(std::move(data));
    server->start();
    return server;
}

}  // namespace tarn::test
