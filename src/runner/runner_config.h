#pragma once
// A stage runner's configuration file: what config.json holds for the window
// (the data service, the event and stage, every setting of the settings
// table under its own key) and what the window's operator picks by hand:
//
//   "camera":  {"url": "rtsp://...", "name": "Bühne", "listen": false}
//   "control": {"port": 8790, "address": "127.0.0.1", "token": "...",
//               "tls_cert": "/path/cert.pem", "tls_key": "/path/key.pem",
//               "hosts": ["stage1.venue.lan"], "origins": ["https://ops.venue.lan"]}
//
// The control is off without a port. The token stays in this file, which is
// the runner's alone.
#include "camera/camera_manager.h"
#include "common/app_config.h"
#include "common/result.h"

#include <QString>

#include <string>
#include <vector>

namespace tarn {

struct ControlConfig {
    int port = 0;  // 0: no control
    std::string address = "127.0.0.1";
    std::string token;  // empty: every write is refused
    std::string tls_cert, tls_key;
    std::vector<std::string> hosts;    // further names of this machine in the Host header
    std::vector<std::string> origins;  // further page origins (origin_key form)

    bool enabled() const { return port > 0; }
    bool tls() const { return !tls_cert.empty(); }
    bool loopback() const;
};

struct RunnerConfig {
    AppConfig record;  // read through the settings table
    StreamSource camera;
    ControlConfig control;
};

// The file's configuration, or one line saying why it cannot run.
Result<RunnerConfig> read_runner_config(const QString& path);
Result<RunnerConfig> parse_runner_config(const std::string& text);

// The same bytes, compared in a time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace tarn
