// Random flows of a stage's run against the stand-in: the operator's actions,
// programme changes, service faults and camera events, in an order drawn from
// a seed. At every quiet point (nothing under way with the service) what the
// service holds for the stage is what the session's record, the card, the
// feed and, while detection follows the stage, the timeline say; nothing is
// ever published to a stage that was not chosen, nor a speaker outside the
// item loaded when it was proposed. A failing flow prints its seed.
//
// ctest runs a few fixed seeds. FLOW_FUZZ_MINUTES=N runs new seeds for N
// minutes (make flow-fuzz); FLOW_FUZZ_SEED=S replays one seed.
#include "session_fixture.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

using namespace tarn;
using namespace tarn::test;
using nlohmann::json;

namespace {

// Used as the session's service timeout. The "no answer in time" fault delays an answer 300 ms
// past it, to 1300 ms, so that request is never answered within the bound.
constexpr long TIMEOUT_MS = 1000;
// Actions per flow under ctest, and the default when FLOW_FUZZ_STEPS is not set.
constexpr int STEPS = 30;

struct Stage {
    const char* event_id;
    const char* event_name;
    const char* stage_id;
    const char* stage_name;
};
// Two stages share event ev-1, so drawn stage changes include moves within one event as well as
// moves between events. STAGES[0] is where every flow starts.
const Stage STAGES[] = {{"ev-1", "Konferenz", "stage-main", "Hauptbühne"},
                        {"ev-1", "Konferenz", "stage-two", "Forum"},
                        {"ev-2", "Werkstatt", "stage-shop", "Werkraum"}};
// Programme ids the service may report as a stage's current item. step draws one of the five, or
// with chance 1 in 6 none at all.
const char* const PROGRAMMES[] = {"prog-keynote", "prog-closing", "prog-break", "prog-panel", "prog-shop"};
// Three single faces, the empty string for a frame with nobody, and "two" for a frame with two
// faces; picture resolves each one.
const char* const PEOPLE[] = {"anna.jpg", "lena.jpg", "sophie.jpg", "", "two"};

const cv::Mat& picture(const std::string& who) {
    if (who != "two") return picture_of(who);
    // Built once, on first use, and shared by every flow in the process: a 1280x720 frame with two
    // faces side by side.
    static const cv::Mat both =
        compose_frame({1280, 720}, {{"anna.jpg", {100, 150, 300, 390}}, {"lena.jpg", {800, 150, 300, 390}}});
    return both;
}

// What a flow did, for the report of a violation.
struct Trace {
    // One entry per action, log message and quiet point, in the order they happened, so a failing
    // flow can be read back from its report.
    std::vector<std::string> lines;
    void add(const std::string& line) { lines.push_back(line); }
    std::string text() const {
        std::ostringstream out;
        for (std::size_t i = 0; i < lines.size(); ++i) out << "  " << i + 1 << ". " << lines[i] << "\n";
        return out.str();
    }
};

// Runs one seeded flow against a fresh service server, configuration, session and camera. Each
// Flow is meant for a single call to run. Signal handlers check every pending intent as it is made
// and track detection starts. quiet_point then compares the service, the record, the card, the
// feed and the timeline, and the first broken rule ends the flow.
class Flow {
public:
    // The seed fixes the numbers draw returns. Which action a number picks can still depend on the
    // session's state at that moment, as in assign, where the speaker count is read from the
    // loaded item.
    explicit Flow(std::uint64_t seed) : seed_(seed), random_(seed) {}

    // Runs the flow; empty when every quiet point held, otherwise what broke.
    std::string run(int steps) {
        // The server starts first, because its url goes into the configuration the session is
        // built from.
        server_ = serve_conference();
        if (!server_) return "the stand-in did not start";
        config_.set("proxy_url", server_->url());
        choose_in_config(STAGES[0]);
        // A short cooldown, detection interval and programme poll, so that changes land within the
        // pauses step draws (0–399 ms after an action, 100–1599 ms for a wait).
        config_.set("cooldown_seconds", 0.3);
        config_.set("detection_interval_ms", 200);
        config_.set("program_poll_interval_ms", 700);
        // The port is kept in feed_port_ so quiet_point can ask the feed what it shows.
        feed_port_ = standin::free_loopback_port();
        config_.set("graphics_feed_port", feed_port_);
        ServiceEnvironment env;
        env.timeout_ms = TIMEOUT_MS;
        env.output = {100, 500, 0};
        session_ = std::make_unique<StageSession>(config_, env);
        // The handlers are connected before the feed starts and the speakers load, so intents and
        // log lines from the very first load are already checked and traced.
        QObject::connect(session_.get(), &StageSession::current_speaker_changed, [this] { watch_intents(); });
        QObject::connect(session_.get(), &StageSession::log_msg,
                         [this](const QString& message, LogLevel) { trace_.add("    log: " + message.toStdString()); });
        QObject::connect(session_.get(), &StageSession::detection_state_changed, [this] { watch_detection(); });
        session_->start_graphics_feed();
        camera_ = std::make_unique<StageCamera>(*session_);
        // The frame is set before the camera delivers, so its first frame shows a face.
        camera_->show(picture("lena.jpg"));
        camera_->plug_in();
        session_->load_speakers();

        // The loop stops at the first violation, so the trace ends near the action that broke the
        // rule.
        for (int i = 0; i < steps && violation_.empty(); ++i) {
            step();
            ++actions_;
            // About one step in four is followed by a quiet point, so states are also checked in
            // the middle of a flow, not only after many actions have piled up.
            if (violation_.empty() && draw(4) == 0) quiet_point();
        }
        // Every flow that has not yet failed is checked at least once more after its last step.
        if (violation_.empty()) quiet_point();
        // The camera was built on the session, so it is destroyed before the session.
        camera_.reset();
        // Half of the flows that held end by clearing and closing at once. The others simply
        // destroy the session.
        if (violation_.empty() && draw(2) == 0) {
            close_after_a_clear();
        } else {
            session_.reset();
        }
        return violation_.empty() ? std::string()
                                  : violation_ + "\nflow of seed " + std::to_string(seed_) + ":\n" + trace_.text();
    }

    int actions() const { return actions_; }
    std::string trace() const { return trace_.text(); }
    int quiet_points() const { return quiet_points_; }

private:
    // Uniform over 0..n-1, so n must be at least 1. For example, draw(17) gives 0 to 16 and
    // draw(2) gives 0 or 1.
    int draw(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

    void choose_in_config(const Stage& stage) {
        config_.set("event_id", stage.event_id);
        config_.set("event_name", stage.event_name);
        config_.set("stage_id", stage.stage_id);
        config_.set("stage_name", stage.stage_name);
    }
    // Read from the configuration on every call and not cached in the flow.
    std::string stage_id() const { return config_.get_string("stage_id"); }
    // Used as the path for speaker faults, so a fault hits the stage that is current when it is
    // drawn.
    std::string speaker_path() const { return "/prod/stage/" + stage_id() + "/speaker"; }

    void step() {
        // Out of 17 draws: detection start 2, stop 1, clear 1, assign 2, keep a dialog 1, reload
        // 1, stage 1, programme 1, fault 2, camera picture 3, camera plug 1, and a plain wait for
        // 16.
        switch (draw(17)) {
            case 0:
            case 1:
                trace_.add("start detection");
                session_->start_detection();
                break;
            case 2:
                trace_.add("stop detection");
                session_->stop_detection();
                break;
            case 3:
                trace_.add("clear");
                session_->clear_speaker();
                break;
            case 4:
            case 5: assign(); break;
            case 6:
                trace_.add("open the assignment dialog (scene kept)");
                // The scene is kept, and a later assign may use it after the stage, programme or
                // camera has changed in the meantime.
                kept_scene_ = session_->assignment_scene(click());
                break;
            case 7:
                trace_.add("reload the speakers");
                session_->load_speakers();
                break;
            case 8: choose_stage(); break;
            case 9: {
                const char* programme = PROGRAMMES[draw(5)];
                const bool none = draw(6) == 0;
                trace_.add("the stage runs " + std::string(none ? "nothing" : programme));
                server_->set_current_program(stage_id(), none ? std::nullopt : std::optional<std::string>(programme));
                break;
            }
            case 10:
            case 11: fault(); break;
            case 12:
            case 13:
            case 14: {
                const std::string who = PEOPLE[draw(5)];
                trace_.add("the camera shows " + (who.empty() ? std::string("nobody") : who));
                camera_->show(picture(who));
                break;
            }
            case 15:
                if (camera_->delivering()) {
                    trace_.add("the camera stops");
                    camera_->pull_out();
                } else {
                    trace_.add("the camera delivers again");
                    camera_->plug_in();
                }
                break;
            default: {
                // Between 100 and 1599 ms. It returns directly, so no further pause follows.
                const int ms = 100 + draw(1500);
                trace_.add("wait " + std::to_string(ms) + " ms");
                QTest::qWait(ms);
                return;
            }
        }
        // A pause of 0–399 ms, so the next action can arrive while the last one is still under way
        // with the service.
        QTest::qWait(draw(400));
    }

    std::optional<FaceClickInfo> click() {
        // Half of the calls have no click. The other half are a recognized face of spk-anna or
        // spk-lena, each with chance 1 in 4 overall.
        if (draw(2) == 0) return std::nullopt;
        const char* uid = draw(2) ? "spk-anna" : "spk-lena";
        return FaceClickInfo{"recognized", "", uid};
    }

    void assign() {
        const LoadedProgram* loaded = session_->loaded();
        if (!loaded || loaded->speakers.empty()) {
            // Traced even when nothing happens, so the trace keeps one entry per step.
            trace_.add("assign (nothing loaded)");
            return;
        }
        const SpeakerRecord& chosen =
            loaded->speakers[static_cast<std::size_t>(draw(static_cast<int>(loaded->speakers.size())))];
        const QString uid = QString::fromStdString(text_field(chosen, "uid"));
        // A kept scene is used only half of the times one exists. Otherwise a fresh scene is built
        // from a new click.
        const bool kept = kept_scene_ && draw(2) == 0;
        const AssignmentScene scene = kept ? *kept_scene_ : session_->assignment_scene(click());
        trace_.add("assign " + uid.toStdString() + (kept ? " in the kept dialog" : ""));
        session_->assign_manually(scene, uid, QString::fromStdString(text_field(chosen, "name")));
    }

    void choose_stage() {
        // Any of the three stages, including the one already chosen.
        const Stage& stage = STAGES[draw(3)];
        trace_.add(std::string("choose stage ") + stage.stage_id);
        session_->choose_event({stage.event_id, stage.event_name, stage.stage_id, stage.stage_name});
    }

    // Adds one fault to the service server. Most target the current stage's speaker path, once or
    // twice. The last case instead makes every GET under /prod/program/ fail, which hits loading
    // an item.
    void fault() {
        standin::Fault f;
        f.path = speaker_path();
        f.times = 1 + draw(2);
        std::string what;
        switch (draw(5)) {
            case 0:
                f.delay_ms = 200 + draw(600);
                what = "a slow answer";
                break;
            case 1:
                f.status = 500;
                what = "a server error";
                break;
            case 2:
                f.delay_ms = static_cast<int>(TIMEOUT_MS) + 300;
                // Only once, because each such fault holds a request for more than the whole
                // timeout.
                f.times = 1;
                what = "no answer in time";
                break;
            case 3:
                f.status = draw(2) ? 403 : 404;
                what = "a refusal";
                break;
            default:
                f.method = "GET";
                f.path = "/prod/program/";
                // With prefix set, the fault matches every path that starts with /prod/program/,
                // whatever item comes after it.
                f.prefix = true;
                f.status = 500;
                what = "a failing load";
                break;
        }
        trace_.add(what + " for " + f.path + " (" + std::to_string(f.times) + "x)");
        server_->add_fault(f);
    }

    // Every intent the stage's output takes: for the stage chosen, of the
    // item loaded.
    void watch_intents() {
        if (!session_) return;  // it closes
        const OnAirRecord* record = session_->on_air();
        // Only a pending intent that puts a speaker on air is checked. A clear is allowed at any
        // time.
        if (!record || !record->pending || record->pending->is_clear()) return;
        const StageIntent& intent = *record->pending;
        // Checked when it is made; it may stay pending past a new item's load.
        const std::string made = stage_id() + "/" + intent.uid.toStdString() + "@" + intent.program_id.toStdString() +
                                 "#" + std::to_string(static_cast<int>(intent.source));
        // The signal fires on every change of the current speaker, so the same intent is checked
        // only once. The source is part of the key, so the same speaker proposed through another
        // source counts as a new intent.
        if (made == last_pending_) return;
        last_pending_ = made;
        // Recorded before the checks, so check_publications accepts what the service took for this
        // intent even when the intent itself failed a check.
        intents_.insert(stage_id() + "/" + intent.uid.toStdString());
        const LoadedProgram* loaded = session_->loaded();
        // For example, an intent of prog-keynote while prog-panel is loaded, or a program loaded
        // for stage-main after stage-two was chosen, both fail.
        if (!loaded || loaded->program_id != intent.program_id || loaded->stage_id != stage_id()) {
            fail("intent for " + intent.uid.toStdString() + " of item " + intent.program_id.toStdString() +
                 " while another is loaded");
            return;
        }
        bool member = false;
        for (const auto& s : loaded->speakers) member |= QString::fromStdString(text_field(s, "uid")) == intent.uid;
        if (!member) fail("intent for " + intent.uid.toStdString() + ", who is not in the item loaded");
    }

    void watch_detection() {
        if (!session_) return;
        const bool running = session_->detection_running();
        // Set on each switch from off to on. quiet_point compares the timeline only for
        // acceptances made at or after this moment.
        if (running && !running_) run_started_ = QDateTime::currentDateTime();
        running_ = running;
    }

    std::string describe() const {
        // A one-line state summary put into the trace at each quiet point: detection, loaded item,
        // card, and how many speaker changes the service took.
        const auto& current = session_->current_speaker();
        const LoadedProgram* loaded = session_->loaded();
        return std::string("detection ") + (session_->detection_running() ? "on" : "off") + ", loaded " +
               (loaded ? loaded->program_id.toStdString() : std::string("-")) + ", shown " +
               (current ? current->uid.toStdString() : std::string("-")) + ", service took " +
               std::to_string(server_->speaker_changes().size());
    }

    // The window closes a moment after the operator cleared: the clear
    // reaches the stage within the bound, or the log says it did not.
    void close_after_a_clear() {
        trace_.add("clear, and close at once");
        bool unconfirmed = false;
        // closing is declared after unconfirmed, so the session and this connection are destroyed
        // before the flag goes out of scope. The flag is set when a log message holds either of
        // the two phrases.
        QObject::connect(session_.get(), &StageSession::log_msg, [&](const QString& message, LogLevel) {
            unconfirmed |= message.contains(QString::fromUtf8("nicht bestätigt")) ||
                           message.contains(QString::fromUtf8("womöglich"));
        });
        const std::string stage = stage_id();
        session_->clear_speaker();
        // Moved out of session_ first, so watch_intents and watch_detection return at once while
        // it shuts down.
        const std::unique_ptr<StageSession> closing = std::move(session_);
        closing->shut_down();
        // This fails only when the stage still shows someone and neither phrase was logged.
        if (!unconfirmed && server_->active_speaker(stage)) {
            fail("closed after a clear: the stage " + stage + " still shows " + *server_->active_speaker(stage) +
                 " and nothing was said");
        }
    }

    void fail(const std::string& what) {
        // Only the first violation is kept, because later ones may follow from it.
        if (violation_.empty()) violation_ = what;
    }

    void quiet_point() {
        trace_.add("quiet point: " + describe());
        // The first load of an item encodes its photos: slow under a sanitizer.
        if (!wait_until([&] { return session_->quiet(); }, 120000)) {
            fail("no quiet point within 120 s");
            return;
        }
        ++quiet_points_;
        // Read in one turn of the event loop: nothing changes in between.
        const std::string stage = stage_id();
        const std::optional<std::string> service = server_->active_speaker(stage);
        const OnAirRecord* record = session_->on_air();
        // Empty unless the record shows a speaker on air. Then it is the uid that was accepted.
        const std::string on_air =
            record && record->speaker_on_air() ? record->accepted->uid.toStdString() : std::string();
        const auto& current = session_->current_speaker();
        const std::string card = current ? current->uid.toStdString() : std::string();
        const json answer = feed_speaker(feed_port_);
        // "(no answer)" never equals a uid or an empty record, so a feed that does not answer
        // fails the check.
        const std::string feed = answer.is_object() ? answer.value("uid", "") : std::string("(no answer)");
        // A request that got no answer and was not settled since: the stage
        // may show what it asked for, and the window must say so.
        const std::optional<StageIntent> doubt = record ? record->doubt : std::nullopt;
        // Empty when the doubted request was a clear. The service may then show nobody where the
        // record shows a speaker.
        const std::string doubted = doubt && !doubt->is_clear() ? doubt->uid.toStdString() : std::string();
        std::ostringstream said;
        said << "stage " << stage << ": service '" << service.value_or("") << "', record '" << on_air << "', card '"
             << card << "', feed '" << feed << "'";
        if (doubt) said << ", in doubt '" << doubted << "'";
        // The service must match the record, or match the request in doubt. For example, with the
        // record empty and spk-anna in doubt, the service may show nobody or spk-anna, but not
        // spk-lena.
        const bool service_agrees = service.value_or("") == on_air || (doubt && service.value_or("") == doubted);
        if (!service_agrees || card != on_air || feed != on_air) fail(said.str());
        // While a request is in doubt, the on-air note must carry the phrase that tells the
        // operator so.
        if (doubt && !session_->on_air_note().contains(QString::fromUtf8("womöglich"))) {
            fail(said.str() + ", and the window does not say so");
        }
        // The open timeline segment is compared only when detection runs and the acceptance
        // happened during this run. An earlier acceptance may come from before the timeline's
        // current segment.
        if (session_->detection_running() && record && record->accepted_at.isValid() &&
            record->accepted_at >= run_started_) {
            const auto open = session_->timeline().open_segment();
            const std::string segment = open ? open->uid.toStdString() : std::string();
            if (segment != on_air) fail(said.str() + ", open timeline segment '" + segment + "'");
        }
        check_publications();
    }

    // Every speaker the service took for a stage was an intent made while
    // that stage was chosen.
    void check_publications() {
        // All changes since the server started are checked again at every quiet point. A change
        // with no speaker uid is a clear and is skipped.
        for (const auto& change : server_->speaker_changes()) {
            if (!change.speaker_uid) continue;
            if (!intents_.count(change.stage_id + "/" + *change.speaker_uid)) {
                fail("the service took " + *change.speaker_uid + " for " + change.stage_id +
                     ", which no intent for that stage asked for");
            }
        }
    }

    const std::uint64_t seed_;
    std::mt19937_64 random_;
    std::unique_ptr<standin::StandinServer> server_;
    Configuration config_;
    std::unique_ptr<StageSession> session_;
    std::unique_ptr<StageCamera> camera_;
    int feed_port_ = 0;
    std::optional<AssignmentScene> kept_scene_;
    std::set<std::string> intents_;  // "stage/uid" of every intent taken
    // Key of the last intent checked: stage, uid, item and source.
    std::string last_pending_;
    bool running_ = false;
    QDateTime run_started_;
    Trace trace_;
    std::string violation_;
    int actions_ = 0;
    int quiet_points_ = 0;
};

// nullopt when the variable is unset or empty. strtoull stops at the first non-digit, so "abc"
// gives 0.
std::optional<std::uint64_t> env_number(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::strtoull(value, nullptr, 10);
}

class FlowFuzz : public ::testing::TestWithParam<std::uint64_t> {
protected:
    TempHome home;  // the descriptor cache is shared by the flows of a test
};

}  // namespace

TEST_P(FlowFuzz, TheVenueShowsWhatTheWindowShows) {
    // Under a long run or a replay, the fixed seeds are skipped and only FlowFuzzRun works.
    if (env_number("FLOW_FUZZ_MINUTES") || env_number("FLOW_FUZZ_SEED")) GTEST_SKIP() << "a long run or a replay";
    Flow flow(GetParam());
    // Stdout is captured for the flow's run and taken afterwards.
    StdoutCapture quiet;
    const std::string violation = flow.run(STEPS);
    quiet.take();
    EXPECT_TRUE(violation.empty()) << violation;
}

// The four fixed seeds that ctest runs every time.
INSTANTIATE_TEST_SUITE_P(Seeds, FlowFuzz, ::testing::Values(1, 2, 3, 4));

// make flow-fuzz: new seeds until the time is up; or one seed replayed.
TEST(FlowFuzzRun, NewSeedsOrAReplay) {
    const auto minutes = env_number("FLOW_FUZZ_MINUTES");
    const auto replay = env_number("FLOW_FUZZ_SEED");
    if (!minutes && !replay) GTEST_SKIP() << "set FLOW_FUZZ_MINUTES or FLOW_FUZZ_SEED";
    TempHome home;
    // FLOW_FUZZ_STEPS sets the length of each flow, in both the replay and the long run.
    const int steps = static_cast<int>(env_number("FLOW_FUZZ_STEPS").value_or(STEPS));
    if (replay) {
        Flow flow(*replay);
        StdoutCapture quiet;
        const std::string violation = flow.run(steps);
        quiet.take();
        EXPECT_TRUE(violation.empty()) << violation;
        // A replay that passes still prints its trace, so the flow can be read step by step.
        if (violation.empty()) std::cout << flow.trace();
        return;
    }
    // Starts from FLOW_FUZZ_FIRST_SEED or from the clock's tick count, then counts up by one per
    // flow.
    std::uint64_t seed =
        env_number("FLOW_FUZZ_FIRST_SEED")
            .value_or(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    QElapsedTimer elapsed;
    elapsed.start();
    int flows = 0, actions = 0, quiet_points = 0;
    // The time is checked only between flows, so the last flow may run past the limit.
    while (elapsed.elapsed() < static_cast<qint64>(*minutes) * 60000) {
        Flow flow(seed);
        StdoutCapture quiet;
        const std::string violation = flow.run(steps);
        quiet.take();
        ++flows;
        actions += flow.actions();
        quiet_points += flow.quiet_points();
        // Stops at the first failing seed and prints the settings that replay it.
        ASSERT_TRUE(violation.empty()) << violation << "replay: FLOW_FUZZ_SEED=" << seed
                                       << " FLOW_FUZZ_STEPS=" << steps;
        ++seed;
    }
    std::cout << "flow-fuzz: " << flows << " flows, " << actions << " actions, " << quiet_points
              << " quiet points, no violation" << std::endl;
}
