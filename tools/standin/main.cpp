// tarn-standin: a stand-in for the event data service, for the demo and for
// trying the tool without the real platform.
#include "standin/demo_data.h"
#include "standin/release_signing.h"
#include "standin/standin_server.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#ifndef TARN_SAMPLES_DIR
#define TARN_SAMPLES_DIR ""
#endif

namespace {

int usage() {
    std::cerr << "usage: tarn-standin --port PORT [--fixture FILE] [--samples DIR] [--api-key KEY]\n"
                 "                    [--tls CERT KEY] [--release FILE]\n"
                 "       tarn-standin --write-demo-video FILE.avi [--samples DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    std::string fixture, samples = TARN_SAMPLES_DIR, api_key, cert, key, video, release_file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string value;
        if (arg == "--port" && next(value)) port = std::atoi(value.c_str());
        else if (arg == "--fixture" && next(fixture)) {
        } else if (arg == "--samples" && next(samples)) {
        } else if (arg == "--api-key" && next(api_key)) {
        } else if (arg == "--tls" && next(cert) && next(key)) {
        } else if (arg == "--write-demo-video" && next(video)) {
        } else if (arg == "--release" && next(release_file)) {
        } else return usage();
    }
    if (!video.empty()) {
        std::string error;
        if (!tarn::standin::write_demo_video(video, samples, &error)) {
            std::cerr << error << "\n";
            return 1;
        }
        return 0;
    }
    if (port < 0 || port > 65535) return usage();

    nlohmann::ordered_json data;
    std::map<std::string, std::string> photos;
    std::string error;
    if (fixture.empty()) {
        data = tarn::standin::demo_fixture();
        photos = tarn::standin::demo_photos(samples, &error);
        if (photos.empty()) {
            std::cerr << error << " (run 'make deps' first)\n";
            return 1;
        }
    } else if (!tarn::standin::load_fixture_file(fixture, &data, &photos, &error)) {
        std::cerr << error << "\n";
        return 1;
    }

    std::optional<nlohmann::ordered_json> release;
    std::map<std::string, std::string> assets;
    if (release_file.empty()) {
        auto demo = tarn::standin::demo_release();
        release = std::move(demo.record);
        assets = std::move(demo.assets);
    } else if (!tarn::standin::load_release_file(release_file, &release, &assets, &error)) {
        std::cerr << error << "\n";
        return 1;
    }

    // The server's threads inherit this mask, so the signals reach sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tarn::standin::StandinServer server(data);
    for (auto& [name, bytes] : photos) server.add_photo(name, bytes);
    if (!api_key.empty()) server.require_api_key(api_key);
    server.set_release(release);
    for (auto& [name, bytes] : assets) {
        tarn::standin::ReleaseAsset asset;
        asset.bytes = bytes;
        server.add_asset(name, std::move(asset));
    }
    const int bound = cert.empty() ? server.start(port) : server.start_tls(cert, key, port);
    if (bound < 0) {
        std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    std::cout << "Stand-in data service: " << server.url() << "\n"
              << "  state:  " << server.origin() << "/admin/state\n"
              << "  change: curl -X POST " << server.origin()
              << "/admin/program -d '{\"stage_id\":\"stage-main\",\"program_id\":\"prog-closing\"}'\n"
              << "Release host: " << server.origin() << "/repos/OWNER/NAME/releases/latest ("
              << (release ? release->value("tag_name", std::string("?")) : std::string("no release"))
              << ", signed with the demo key " << tarn::standin::demo_release_key().public_hex << ")\n"
              << "Press Ctrl+C to stop." << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    server.stop();
    return 0;
}
