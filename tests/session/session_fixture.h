#pragma once
// A stage's run without a window: the stand-in data service on loopback with
// a small conference, the session, a camera that shows a composed picture
// as a camera delivers it, and what the venue's graphics read.
#include "common/http.h"
#include "session/graphics_feed.h"
#include "session/stage_session.h"
#include "standin/standin_server.h"
#include "support/face_fixtures.h"
#include "support/test_support.h"

#include <QStringList>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

namespace tarn::test {

// Main stage: a keynote with Anna and Lena, then a break (no speakers) or the
// closing with Anna. Second stage: a panel with Lena and Marie.
inline nlohmann::json conference() {
    return nlohmann::json::parse(R"({
      "events": {"ev-1": {"Event_Title": "Konferenz"}, "ev-2": {"Event_Title": "Werkstatt"}},
      "stages": {"ev-1": [{"uid": "stage-main", "name": "Hauptbühne"}, {"uid": "stage-two", "name": "Forum"}],
                 "ev-2": [{"uid": "stage-shop", "name": "Werkraum"}]},
      "current_programs": {"stage-main": "prog-keynote", "stage-two": "prog-panel", "stage-shop": "prog-shop"},
      "programs": {
        "prog-keynote": {"Program_name_public": "Keynote", "Speakers": ["spk-anna", "spk-lena"]},
        "prog-closing": {"Program_name_public": "Abschluss", "Speakers": ["spk-anna"]},
        "prog-break": {"Program_name_public": "Pause", "Speakers": []},
        "prog-panel": {"Program_name_public": "Panel", "Speakers": ["spk-lena", "spk-marie"]},
        "prog-shop": {"Program_name_public": "Werkstattgespräch", "Speakers": ["spk-anna", "spk-lena"]}
      },
      "speakers": {
        "spk-anna": {"uid": "spk-anna", "name": "Anna Berger", "photo_url": "{origin}/photos/anna.jpg"},
        "spk-lena": {"uid": "spk-lena", "name": "Lena Hoffmann", "photo_url": "{origin}/photos/lena.jpg"},
        "spk-marie": {"uid": "spk-marie", "name": "Marie Schäfer"}
      }
    })");
}

// The stand-in serving conference() with Anna's and Lena's portraits;
// nothing when it cannot listen.
inline std::unique_ptr<standin::StandinServer> serve_conference() {
    auto server = std::make_unique<standin::StandinServer>(conference());
    if (server->start() <= 0) return nullptr;
    for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, portrait_bytes().at(name));
    return server;
}

// A configuration that chooses the conference's main stage on server.
inline void choose_main_stage(AppConfig& config, const standin::StandinServer& server) {
    config.set("proxy_url", server.url());
    config.set("event_id", "ev-1");
    config.set("stage_id", "stage-main");
    config.set("stage_name", "Hauptbühne");
}

// Who can stand on stage: a speaker's portrait, a stranger's, or nobody.
inline const cv::Mat& picture_of(const std::string& photo) {
    static std::map<std::string, cv::Mat> pictures;
    auto it = pictures.find(photo);
    if (it == pictures.end()) {
        std::vector<Placement> placements;
        if (!photo.empty()) placements.push_back({photo, {480, 120, 300, 390}});
        it = pictures.emplace(photo, compose_frame({1280, 720}, placements)).first;
    }
    return it->second;
}

// A camera in front of the session: it sends its picture every 100 ms until
// pulled out.
class StageCamera {
public:
    explicit StageCamera(StageSession& session) : session_(session) {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (!picture_.empty()) session_.push_frame(picture_);
        });
    }
    void show(const cv::Mat& picture) {
        picture_ = picture;
        if (timer_.isActive()) session_.push_frame(picture_);
    }
    void plug_in() { timer_.start(100); }
    void pull_out() { timer_.stop(); }
    bool delivering() const { return timer_.isActive(); }

private:
    StageSession& session_;
    cv::Mat picture_;
    QTimer timer_;
};

// What the feed's /speaker answers: {} for nobody, null when it does not answer.
inline nlohmann::json feed_speaker(int port) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/speaker";
    const HttpResponse response = http_request(request);
    return response.ok() ? nlohmann::json::parse(response.body, nullptr, false) : nlohmann::json();
}

}  // namespace tarn::test
