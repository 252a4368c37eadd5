// The data service failing under a running window: detection runs on a video
// of two speakers taking turns while the stand-in refuses, hangs, errs or
// answers nonsense, and the stage's programme changes meanwhile. For each
// fault: what the operator sees, that the window keeps serving its events,
// and that loading and publishing come back once the service answers again.
#include "window_fixture.h"

#include <QTemporaryDir>

using namespace tarn;
using namespace tarn::test;
using nlohmann::ordered_json;

namespace {

constexpr int PROGRAMMES = 16;

std::string programme(int n) { return "prog-" + std::to_string(n); }
QString programme_name(int n) { return QString("Programm %1").arg(n); }

ordered_json speaker(const char* uid, const char* name, const char* photo) {
    return {{"uid", uid}, {"name", name}, {"photo_url", std::string("{origin}/photos/") + photo}};
}

ordered_json programme_record(int n) {
    return {{"Program name", programme_name(n).toStdString()}, {"Speakers", {"spk-anna", "spk-lena"}}};
}

// Every programme holds the two speakers of the video; each case moves the
// stage on to a programme of its own, so no descriptor cache hides a photo.
ordered_json day() {
    ordered_json programs = ordered_json::object();
    for (int n = 0; n < PROGRAMMES; ++n) programs[programme(n)] = programme_record(n);
    return {
        {"events", {{"ev-1", {{"Event_Title", "Konferenz"}}}}},
        {"stages", {{"ev-1", {{{"uid", "stage-main"}, {"name", "Hauptbühne"}}}}}},
        {"current_programs", {{"stage-main", programme(0)}}},
        {"programs", programs},
        {"speakers",
         {{"spk-anna", speaker("spk-anna", "Anna Berger", "anna.jpg")},
          {"spk-lena", speaker("spk-lena", "Lena Hoffmann", "lena.jpg")}}},
    };
}

// One fault of the day. Expected texts are "" where the case does not
// touch them.
// A hang holds each request until the client gives up after
// SERVICE_TIMEOUT_MS: a window that waited on one would stand still that
// long, well past LONGEST_GAP_MS, the longest a busy machine keeps the GUI
// thread from its events (about 1.5 s seen under ThreadSanitizer with two
// tests on two cores). Faults answered at once leave no gap to see.
constexpr int SERVICE_TIMEOUT_MS = 6000;
constexpr int HANG_MS = SERVICE_TIMEOUT_MS + 2000;
constexpr int LONGEST_GAP_MS = 2500;

struct Case {
    const char* what;
    std::function<void()> apply;
    std::function<void()> heal;
    bool change_programme = true;   // the stage moves on while the fault lasts
    const char* line;               // the log line that tells the operator
    const char* dot;                // the data-service dot meanwhile
    const char* program = "";       // the programme label meanwhile
    const char* status = "";        // the speaker status line meanwhile
    bool operator_reloads = false;  // a load that half worked is not retried by itself
    const char* detection = "";     // the detection status meanwhile
    bool hangs = false;             // requests hang: the gap check can catch a window that waits
};

class ServiceFaults : public WindowFixture {
protected:
    void SetUp() override {
        data = day();
        start_server();
        port = server->port();
        for (const char* name : {"anna.jpg", "lena.jpg"}) server->add_photo(name, portrait_bytes().at(name));
        server->require_api_key("k-1");
        ASSERT_TRUE(write_turns_video(video.filePath("stage.avi").toStdString(), {"anna.jpg", "lena.jpg"}));
        real_cameras = true;
        // A hang is one past this time-out; the test need not wait 10 s.
        service.timeout_ms = SERVICE_TIMEOUT_MS;
        write_config({{"api_key", "k-1"},
                      {"cooldown_seconds", 0.5},
                      {"detection_interval_ms", 300},
                      {"program_poll_interval_ms", 1000},
                      {"camera_sources", {{{"name", "Bühne"}, {"url", video.filePath("stage.avi").toStdString()}}}}});
    }

    // The window loaded and publishing the speakers of the video.
    std::unique_ptr<TarnSpeakerApp> publishing_window() {
        auto w = loaded_window();
        EXPECT_TRUE(logged(*w, "[INFO] 2 Face-Encodings bereit")) << log_text(*w);
        QTest::mouseClick(w->start_btn, Qt::LeftButton);
        EXPECT_TRUE(wait_until([&] { return publications() >= 1; }, ENCODING_WAIT_MS)) << log_text(*w);
        return w;
    }

    std::size_t publications() const {
        std::size_t n = 0;
        for (const auto& c : server->speaker_changes()) n += c.speaker_uid.has_value();
        return n;
    }

    void run_day(TarnSpeakerApp& w, const std::vector<Case>& cases) {
        Heartbeat heartbeat;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const int n = ++programme_;  // apply() and heal() see it
            const int from = static_cast<int>(log_lines(w).size());
            c.apply();
            if (c.change_programme) server->set_current_program("stage-main", programme(n));
            // What the test itself does on this thread (a 65 MiB photo) is
            // not the window's.
            heartbeat.reset();

            auto seen = [&] {
                const QStringList lines = log_lines(w);
                return index_of(lines, QString::fromUtf8(c.line), from) >= 0 && w.bubble_dot->status() == c.dot &&
                       (!*c.program || w.program_label->text() == QString::fromUtf8(c.program)) &&
                       (!*c.status || w.speakers_status->text() == QString::fromUtf8(c.status)) &&
                       (!*c.detection || w.status_label->text() == QString::fromUtf8(c.detection));
            };
            EXPECT_TRUE(wait_until(seen, 30000))
                << "dot " << w.bubble_dot->status().toStdString() << ", programme "
                << w.program_label->text().toStdString() << ", status " << w.speakers_status->text().toStdString()
                << ", detection " << w.status_label->text().toStdString() << "\n"
                << log_lines(w).mid(from).join("\n").toStdString();
            EXPECT_TRUE(w.detection_running()) << "detection goes on through the fault";
            if (c.hangs) {
                EXPECT_LT(heartbeat.longest_gap_ms(), LONGEST_GAP_MS) << "the window never waits on the service";
            }

            const int healed = static_cast<int>(log_lines(w).size());
            const std::size_t published = publications();
            c.heal();
            if (c.operator_reloads) QTest::mouseClick(w.load_btn, Qt::LeftButton);
            if (c.change_programme) {
                EXPECT_TRUE(logged(w, "[OK] Programm: " + programme_name(n), ENCODING_WAIT_MS, healed))
                    << log_lines(w).mid(healed).join("\n").toStdString();
                EXPECT_TRUE(logged(w, "[INFO] 2 Face-Encodings bereit", ENCODING_WAIT_MS, healed));
                EXPECT_EQ(w.program_label->text(), programme_name(n));
            }
            EXPECT_TRUE(wait_until([&] { return publications() > published; }, ENCODING_WAIT_MS))
                << "publishing goes on\n"
                << log_lines(w).mid(healed).join("\n").toStdString();
            EXPECT_TRUE(wait_until([&] {
                return w.status_label->text() == "Aktiv" && w.bubble_dot->status() == "active";
            })) << w.status_label->text().toStdString()
                << " " << w.bubble_dot->status().toStdString();
            if (c.hangs) { EXPECT_LT(heartbeat.longest_gap_ms(), LONGEST_GAP_MS); }
        }
    }

    // A programme change whose reload keeps failing is retried at every poll
    // without saying the same again.
    void expect_retried_quietly(TarnSpeakerApp& w, int from, const QString& failure) {
        const std::string target = "/prod/program/" + programme(programme_);
        ASSERT_TRUE(wait_until([&] { return requests_to(target) >= 3; }));
        const QStringList lines = log_lines(w);
        EXPECT_EQ(count_of(lines, "Programmwechsel erkannt", from), 1) << lines.mid(from).join("\n").toStdString();
        EXPECT_EQ(count_of(lines, failure, from), 1) << lines.mid(from).join("\n").toStdString();
    }

    QTemporaryDir video;
    int port = 0;
    int programme_ = 0;
};

}  // namespace

TEST_F(ServiceFaults, TheStageMovesOnWhileTheServiceFails) {
    auto w = publishing_window();
    using standin::Fault;
    int from = 0;
    const std::vector<Case> cases = {
        {"refused connection", [&] { server->stop(); }, [&] { ASSERT_EQ(server->start(port), port); }, true,
         "[ERROR] Datenservice-Fehler: ", "error", "Kein Programm aktiv", "\u26a0 Kein aktives Programm"},
        {"a hang past the time-out",
         [&] {
             server->add_fault({"", "/prod/", 0, HANG_MS, std::nullopt, -1, true});
         },
         [&] { server->clear_faults(); }, true, "[ERROR] Datenservice-Fehler: Timeout was reached", "error",
         "Kein Programm aktiv", "\u26a0 Kein aktives Programm", false, "", true},
        {"403 for the api key", [&] { server->require_api_key("k-2"); }, [&] { server->require_api_key("k-1"); }, true,
         "[ERROR] Datenservice-Fehler: HTTP 403", "error", "Kein Programm aktiv", "\u26a0 Kein aktives Programm"},
        {"a body that is not JSON",
         [&] {
             server->add_fault({"", "/prod/", 200, 0, "<html>Anmeldung</html>", -1, true});
         },
         [&] { server->clear_faults(); }, true, "[ERROR] Datenservice-Fehler: response is not JSON", "error",
         "Kein Programm aktiv", "\u26a0 Kein aktives Programm"},
        // The poll sees the change; the reload fails until the service heals.
        {"500 for the programme",
         [&] {
             from = static_cast<int>(log_lines(*w).size());
             server->add_fault({"GET", "/prod/program/", 500, 0, std::nullopt, -1, true});
         },
         [&] {
             expect_retried_quietly(*w, from, "[ERROR] Fehler: Keine Speaker im Programm.");
             server->clear_faults();
         },
         true, "[ERROR] Fehler: Keine Speaker im Programm.", "error", "Lädt...", "Fehler"},
        {"a JSON of the wrong shape",
         [&] {
             from = static_cast<int>(log_lines(*w).size());
             server->add_fault({"GET", "/prod/program/" + programme(programme_), 200, 0, "[\"Speakers\"]"});
         },
         [&] {
             expect_retried_quietly(*w, from, "[ERROR] Fehler: Keine Speaker im Programm.");
             server->clear_faults();
         },
         true, "[ERROR] Fehler: Keine Speaker im Programm.", "active", "Lädt...", "Fehler"},
        {"a programme without speakers",
         [&] {
             from = static_cast<int>(log_lines(*w).size());
             ordered_json empty = programme_record(programme_);
             empty["Speakers"] = ordered_json::array();
             server->set_record("programs", programme(programme_), empty);
         },
         [&] {
             expect_retried_quietly(*w, from, "[ERROR] Fehler: Keine Speaker im Programm.");
             server->set_record("programs", programme(programme_), programme_record(programme_));
         },
         true, "[ERROR] Fehler: Keine Speaker im Programm.", "active", "Lädt...", "Fehler"},
    };
    run_day(*w, cases);
}

// Loads that half work: a speaker or a photo is lost, the others load; the
// operator's reload brings the lost one back once the service has healed.
TEST_F(ServiceFaults, SpeakersAndPhotosThatCannotBeUsed) {
    QTemporaryDir certs;
    std::string cert, key;
    ASSERT_TRUE(standin::make_self_signed_cert(certs.path().toStdString(), &cert, &key));
    standin::StandinServer tls(ordered_json::object());
    ASSERT_GT(tls.start_tls(cert, key), 0);
    service.ca_file = cert;
    auto w = publishing_window();

    const std::string lena = portrait_bytes().at("lena.jpg");
    const ordered_json lena_record = speaker("spk-lena", "Lena Hoffmann", "lena.jpg");
    auto lena_with = [&](const std::string& photo_url) {
        ordered_json record = lena_record;
        record["photo_url"] = photo_url;
        return record;
    };
    auto restore = [&] {
        server->set_record("speakers", "spk-lena", lena_record);
        server->add_photo("lena.jpg", lena);
    };
    int plain_fetches = 0;
    const char* one = "2 Speaker \u00b7 1 encodings";
    const std::vector<Case> cases = {
        {"a speaker without uid",
         [&] {
             ordered_json record = lena_record;
             record.erase("uid");
             server->set_record("speakers", "spk-lena", record);
         },
         restore, true, "[OK] 1 Speaker geladen: Anna Berger", "active", "", "1 Speaker \u00b7 1 encodings", true},
        {"a photo URL that is not http(s)",
         [&] { server->set_record("speakers", "spk-lena", lena_with("file:///etc/hostname")); }, restore, true,
         "[INFO] 1 Face-Encodings bereit", "active", "", one, true},
        {"a photo that is not an image", [&] { server->add_photo("lena.jpg", "<html>kein Bild</html>", "text/html"); },
         restore, true, "[INFO] 1 Face-Encodings bereit", "active", "", one, true},
        {"a huge photo", [&] { server->add_photo("lena.jpg", std::string(65u << 20, '\xff')); }, restore, true,
         "[INFO] 1 Face-Encodings bereit", "active", "", one, true},
        // Served over https, sent on to plain http: never followed.
        {"a redirect from https to http",
         [&] {
             plain_fetches = requests_to("/photos/lena.jpg");
             standin::Fault redirect{"GET", "/photos/lena.jpg", 302, 0, "", -1};
             redirect.location = server->origin() + "/photos/lena.jpg";
             tls.add_fault(redirect);
             server->set_record("speakers", "spk-lena", lena_with(tls.origin() + "/photos/lena.jpg"));
         },
         [&] {
             EXPECT_EQ(requests_to("/photos/lena.jpg"), plain_fetches) << "nothing fetched over plain http";
             // Over https itself the photo loads: the refusal was the redirect's.
             tls.clear_faults();
             tls.add_photo("lena.jpg", lena);
         },
         true, "[INFO] 1 Face-Encodings bereit", "active", "", one, true},
    };
    run_day(*w, cases);
}

// The stage's active speaker cannot be set: detection says so instead of
// "Aktiv" and publishes again once the service takes it.
TEST_F(ServiceFaults, PublishingFailsAndComesBack) {
    auto w = publishing_window();
    const char* set_failed = "[WARN] Speaker konnte nicht gesetzt werden";
    const std::vector<Case> cases = {
        {"the service going away while detection publishes", [&] { server->stop(); },
         [&] { ASSERT_EQ(server->start(port), port); }, false, set_failed, "error", "", "", false, "Server-Fehler"},
        {"500 for the publication",
         [&] {
             server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 500});
         },
         [&] { server->clear_faults(); }, false, set_failed, "error", "", "", false, "Server-Fehler"},
        {"a publication that hangs past the time-out",
         [&] {
             server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 0, HANG_MS});
         },
         [&] { server->clear_faults(); }, false, set_failed, "error", "", "", false, "Server-Fehler", true},
        {"a log-in page in place of the publication's answer",
         [&] {
             server->add_fault({"PATCH", "/prod/stage/stage-main/speaker", 200, 0, "<html>Anmeldung</html>"});
         },
         [&] { server->clear_faults(); }, false, set_failed, "error", "", "", false, "Server-Fehler"},
    };
    run_day(*w, cases);
    const QStringList lines = log_lines(*w);
    EXPECT_GE(count_of(lines, "[OK] Datenservice wieder erreichbar."), static_cast<int>(cases.size()))
        << lines.join("\n").toStdString();
}
