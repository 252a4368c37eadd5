// tarn-bench soak: a conference day in fast motion. The real window runs
// offscreen against the stand-in with the looping stage video as its camera
// and detection on; the stage's programme changes every few minutes and the
// data service fails in bursts (gone, errors, hangs, log-in pages, a refused
// key). Measures the resident memory, the publications and reloads, and
// whether the window ever stayed stuck: a load without answer, a detection
// without analyses while frames arrive, or the loading overlay over a live
// picture, each for more than 10 s.
#include "bench.h"
#include "bench_window.h"
#include "standin/demo_data.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryFile>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>

namespace tarn::bench {

using nlohmann::json;

namespace {

// Limit used by all three stuck checks below: a state that lasts longer than this marks the run
// stuck.
constexpr double STUCK_SECONDS = 10;
// The window's wait for one request. A hang is one past it; a load that
// meets hangs at every step answers within the stuck limit.
constexpr long SERVICE_TIMEOUT_MS = 3000;
// Longer than SERVICE_TIMEOUT_MS, so every request during a hang burst runs into the window's own
// timeout instead of being answered late.
constexpr int HANG_MS = 5000;

// Errors the error report writes to standard error, counted at the end.
class StderrToFile {
public:
    // Points descriptor 2 at a temporary file, so that anything written to it, by this process or
    // by a library it loads, lands in the file until restore().
    StderrToFile() {
        file_.open();
        // Flushed before the swap so that text already buffered goes to the old standard error and
        // not into the capture.
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(file_.handle(), 2);
    }
    // Restores if the caller has not already done so; what was captured is then discarded.
    ~StderrToFile() { restore(); }
    // Ends the capture; returns what was written.
    std::string restore() {
        // A second call finds saved_ at -1 and returns an empty string, so the caller must keep
        // the first result.
        if (saved_ < 0) return {};
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
        // Reads the whole temporary file back by its name; an empty string if it cannot be opened.
        QFile copy(file_.fileName());
        return copy.open(QIODevice::ReadOnly) ? copy.readAll().toStdString() : std::string();
    }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

// Counts matches that do not overlap, since each search resumes after the end of the previous
// match: "aaaa" with "aa" gives 2.
int count_text(const std::string& text, const std::string& part) {
    int n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// One kind of service failure: `start` is applied when a burst begins and `end` when it is over.
struct Burst {
    const char* name;
    std::function<void(standin::StandinServer&)> start;
    std::function<void(standin::StandinServer&)> end;
};

std::vector<Burst> bursts(int port) {
    using standin::Fault;
    // The 500, hang and log-in bursts each add one fault and share this end.
    auto heal = [](standin::StandinServer& s) { s.clear_faults(); };
    return {
        {"service gone", [](standin::StandinServer& s) { s.stop(); },
         [port](standin::StandinServer& s) { s.start(port); }},
        {"500",
         [](standin::StandinServer& s) {
             s.add_fault({"", "/prod/", 500, 0, std::nullopt, -1, true});
         },
         heal},
        {"hang",
         [](standin::StandinServer& s) {
             s.add_fault({"", "/prod/", 0, HANG_MS, std::nullopt, -1, true});
         },
         heal},
        {"log-in page",
         [](standin::StandinServer& s) {
             s.add_fault({"", "/prod/", 200, 0, "<html>Anmeldung</html>", -1, true});
         },
         heal},
        {"403", [](standin::StandinServer& s) { s.require_api_key("a-key-nobody-has"); },
         [](standin::StandinServer& s) { s.require_api_key(""); }},
    };
}

// Returns the name the window is expected to log after "Programm: ". The public name comes first,
// then "Program name", skipping empty values; otherwise the first 20 characters of the id.
std::string programme_name(const json& fixture, const std::string& id) {
    const json& record = fixture["programs"][id];
    for (const char* key : {"Program_name_public", "Program name"}) {
        if (record.contains(key) && !record[key].get<std::string>().empty()) return record[key].get<std::string>();
    }
    return id.substr(0, 20);
}

}  // namespace

// Returns 2 when minutes is missing or not positive, 1 when setup fails or a target is missed, and
// 0 when all four targets are met.
int soak_command(const Args& args) {
    const auto minutes_arg = args.number("minutes");
    if (!minutes_arg || *minutes_arg <= 0) return 2;
    const double minutes = *minutes_arg;
    const double total = minutes * 60;
    // A day's rhythm at an hour's length; shorter runs keep its proportions.
    const double change_every = std::clamp(total / 24, 20.0, 150.0);
    const double burst_every = change_every * 1.2;
    const double burst_length = burst_every / 6;

    // Optional so that standard output can be given back before an error or the final report is
    // printed.
    std::optional<QuietStdout> quiet(std::in_place);
    StderrToFile errors_out;
    std::string error;
    auto stage = make_demo_stage(args.get("samples", TARN_SAMPLES_DIR).toStdString(), json::object(), &error);
    if (!stage) {
        // Both captures are undone first so that the message reaches the terminal and not the
        // temporary file.
        errors_out.restore();
        quiet.reset();
        std::cerr << error << "\n";
        return 1;
    }
    standin::StandinServer& server = *stage->server;
    const int port = server.port();
    const json fixture = standin::demo_fixture();
    // Indexed by the number of changes made so far. Adjacent entries always differ, including at
    // the wrap from keynote back to closing, so every change is a real change that should bring a
    // reload.
    const std::vector<std::string> cycle = {"prog-closing", "prog-keynote", "prog-panel", "prog-keynote"};

    AppEnvironment env = bench_environment();
    env.service.timeout_ms = SERVICE_TIMEOUT_MS;
    DialogCloser closer;
    auto window = std::make_unique<TarnSpeakerApp>(env);
    window->show();
    TarnSpeakerApp& w = *window;
    // Start-up runs in order: the stored-event line within 30 s, then loading, which must log
    // readiness within 120 s and enable start, then start, after which detection must be running.
    bool started = run_until([&] { return log_has(w, "Event beibehalten"); }, 30000);
    if (started) {
        w.load_btn->click();
        started = run_until([&] { return log_has(w, "Face-Encodings bereit"); }, 120000) && w.start_btn->isEnabled();
    }
    if (started) {
        w.start_btn->click();
        started = w.detection_running();
    }
    if (!started) {
        // Copied before the window is destroyed, because the log widget belongs to it.
        const QStringList lines = w.log_widget->plain_lines();
        window.reset();
        errors_out.restore();
        quiet.reset();
        std::cerr << "the window did not start detecting:\n" << lines.join("\n").toStdString() << "\n";
        return 1;
    }

    struct Change {
        double at;
        std::string name;
        bool reloaded = false;
    };
    std::vector<Change> changes;
    const auto kinds = bursts(port);
    int bursts_done = 0;
    std::optional<double> burst_until;
    // The first change falls at 0.6 of its interval and the first burst at 0.9 of its interval.
    // For a 60-minute run that is 90 s and 162 s, so the two schedules are staggered.
    double grace_until = 0, next_change = change_every * 0.6, next_burst = burst_every * 0.9;
    // Start-up lines already in the log are skipped, so they count neither as errors nor as
    // reloads.
    int seen_lines = static_cast<int>(w.log_widget->plain_lines().size());
    int error_lines = 0, unexpected_errors = 0, reloads = 0, detection_restarts = 0;
    QStringList unexpected;
    long long publications = 0;
    double rss_max = resident_mb(), rss_warm = 0;
    bool warm_taken = false;
    bool stuck = false;
    std::string stuck_reason;
    double pending_since = -1, overlay_since = -1;  // -1: not in that state
    long long last_frames = w.frames_shown(), last_analyses = w.analyses_shown();
    double frames_moved = 0, analyses_moved = 0, next_sample = 0;

    // Memory over the run, one "seconds MB" line per sample, to tell a
    // steady climb from a step.
    std::ofstream rss_log;
    if (const QString path = args.get("rss-log"); !path.isEmpty()) rss_log.open(path.toStdString());

    QElapsedTimer clock;
    clock.start();
    auto now_s = [&] { return static_cast<double>(clock.elapsed()) / 1000.0; };
    // Each pass lets the window run for 200 ms, so every check below resolves to about a fifth of
    // a second.
    while (now_s() < total) {
        run_for(200);
        const double now = now_s();

        // At most one change per pass. next_change advances by fixed steps rather than from `now`,
        // so the schedule does not drift.
        if (now >= next_change) {
            const std::string id = cycle[changes.size() % cycle.size()];
            server.set_current_program("stage-main", id);
            changes.push_back({now, programme_name(fixture, id)});
            next_change += change_every;
        }
        // Only one burst runs at a time. It cannot end in the pass that started it, because
        // burst_until lies burst_length ahead.
        if (!burst_until && now >= next_burst) {
            kinds[static_cast<std::size_t>(bursts_done) % kinds.size()].start(server);
            burst_until = now + burst_length;
        }
        if (burst_until && now >= *burst_until) {
            // The same index as at the start, so the matching `end` undoes that burst; bursts_done
            // only grows here.
            kinds[static_cast<std::size_t>(bursts_done++) % kinds.size()].end(server);
            burst_until.reset();
            // What the burst set off (a reload that failed) is retried at
            // the next poll; errors until then are the burst's.
            grace_until = now + 15;
            next_burst += burst_every;
        }

        const QStringList lines = w.log_widget->plain_lines();
        for (int i = seen_lines; i < lines.size(); ++i) {
            const QString& line = lines[i];
            if (line.contains("[ERROR]")) {
                ++error_lines;
                // An error counts as unexpected only when no burst is active and its 15-second
                // grace has passed.
                if (!burst_until && now > grace_until) {
                    ++unexpected_errors;
                    if (unexpected.size() < 10) unexpected << line;
                }
            }
            // Every programme line counts as a reload. Only the latest change can be marked
            // reloaded, so a reload that arrives after the next change has been made is not
            // credited to the earlier one.
            if (line.contains("[OK] Programm: ") && !changes.empty()) {
                ++reloads;
                Change& last = changes.back();
                if (line.endsWith("Programm: " + QString::fromStdString(last.name))) last.reloaded = true;
            }
        }
        seen_lines = static_cast<int>(lines.size());

        // A worker that ended on an error is started again so the day goes
        // on; its error line has been counted.
        if (!w.detection_running()) {
            // Every restart also fails the "no unexpected errors" target.
            ++detection_restarts;
            w.start_btn->click();
        }

        const long long frames = w.frames_shown(), analyses = w.analyses_shown();
        if (frames != last_frames) frames_moved = now;
        if (analyses != last_analyses) analyses_moved = now;
        last_frames = frames;
        last_analyses = analyses;
        // Frames count as arriving if the counter moved within the last second.
        const bool frames_arrive = now - frames_moved < 1.0;
        // Only the first reason and its time are kept; later stuck states only keep the flag set.
        auto mark_stuck = [&](const std::string& why) {
            if (!stuck) stuck_reason = why + " at " + std::to_string(static_cast<int>(now)) + " s";
            stuck = true;
        };
        if (w.load_pending()) {
            if (pending_since < 0) pending_since = now;
            if (now - pending_since > STUCK_SECONDS) mark_stuck("a load without answer");
        } else {
            pending_since = -1;
        }
        // Needs no start time of its own: analyses_moved already holds when analyses last
        // advanced.
        if (frames_arrive && now - analyses_moved > STUCK_SECONDS) mark_stuck("a detection without analyses");
        if (w.overlay->isVisible() && frames_arrive) {
            if (overlay_since < 0) overlay_since = now;
            if (now - overlay_since > STUCK_SECONDS) mark_stuck("the loading overlay over a live picture");
        } else {
            overlay_since = -1;
        }

        // Sampled every 5 s. The warm value is the first sample at or after a fifth of the run,
        // 720 s for 60 minutes.
        if (now >= next_sample) {
            next_sample = now + 5;
            const double rss = resident_mb();
            rss_max = std::max(rss_max, rss);
            if (rss_log) rss_log << static_cast<int>(now) << ' ' << rss << std::endl;
            if (!warm_taken && now >= total / 5) {
                rss_warm = rss;
                warm_taken = true;
            }
            // The stand-in's logs would grow for the whole run: counted and
            // emptied.
            for (const auto& c : server.speaker_changes()) publications += c.speaker_uid.has_value();
            server.clear_log();
        }
    }
    // Counts publications made after the last sample, which the loop has not emptied yet.
    for (const auto& c : server.speaker_changes()) publications += c.speaker_uid.has_value();
    const double rss_end = resident_mb();
    rss_max = std::max(rss_max, rss_end);
    // Fallback for a run that ended before a warm sample was taken.
    if (!warm_taken) rss_warm = rss_end;
    // The window is shut down while standard error is still captured, so whatever its shutdown
    // writes is counted as well.
    window->close();
    window.reset();
    const std::string errors_text = errors_out.restore();
    quiet.reset();

    const int escaped = count_text(errors_text, "Traceback (");
    const int errors = escaped + unexpected_errors;
    const int changes_reloaded =
        static_cast<int>(std::count_if(changes.begin(), changes.end(), [](const Change& c) { return c.reloaded; }));
    // Relative change: 200 MB warm and 215 MB at the end give 0.075, which the report prints as
    // 7.5 %.
    const double drift = rss_warm > 0 ? (rss_end - rss_warm) / rss_warm : 0;
    auto mb = [](double v) { return std::round(v * 10.0) / 10.0; };
    std::printf("%-32s %10.1f\n", "minutes", minutes);
    std::printf("%-32s %10.1f / %.1f / %.1f\n", "RSS MB warm / end / max", rss_warm, rss_end, rss_max);
    std::printf("%-32s %9.1f%%\n", "RSS end against warm", 100.0 * drift);
    std::printf("%-32s %10lld\n", "publications", publications);
    std::printf("%-32s %10d\n", "programme changes", static_cast<int>(changes.size()));
    std::printf("%-32s %10d\n", "changes followed by a reload", changes_reloaded);
    std::printf("%-32s %10d\n", "reloads", reloads);
    std::printf("%-32s %10d\n", "fault bursts", bursts_done);
    std::printf("%-32s %10d\n", "error lines (during bursts too)", error_lines);
    std::printf("%-32s %10d\n", "error lines outside bursts", unexpected_errors);
    std::printf("%-32s %10d\n", "errors escaped to the report", escaped);
    std::printf("%-32s %10d\n", "detection restarts", detection_restarts);
    std::printf("%-32s %10s\n", "stuck", stuck ? stuck_reason.c_str() : "no");
    for (const auto& line : unexpected) std::printf("  unexpected: %s\n", line.toStdString().c_str());
    // `&=` still evaluates every report_target call, so all four targets are printed even after
    // one is missed.
    bool met = report_target("RSS end within 10% of warm", std::abs(drift) <= 0.10);
    met &= report_target("a reload after every change", changes_reloaded == static_cast<int>(changes.size()));
    met &= report_target("nothing stuck", !stuck);
    met &= report_target("no unexpected errors", errors == 0 && detection_restarts == 0);
    // Members in their documented order (README).
    using ojson = nlohmann::ordered_json;
    // A whole number of minutes is written as an integer, 5 rather than 5.0; 2.5 stays a fraction.
    const ojson minutes_value =
        minutes == std::floor(minutes) ? ojson(static_cast<long long>(minutes)) : ojson(minutes);
    std::cout << ojson{{"minutes", minutes_value},
                       {"rss_mb", {{"warm", mb(rss_warm)}, {"end", mb(rss_end)}, {"max", mb(rss_max)}}},
                       {"publications", publications},
                       {"program_changes", changes.size()},
                       {"reloads", reloads},
                       {"errors", errors},
                       {"stuck", stuck}}
                     .dump()
              << std::endl;
    return met ? 0 : 1;
}

}  // namespace tarn::bench
