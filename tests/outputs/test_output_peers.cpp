// The HTTP and TCP targets against the stand-ins of their protocols: what
// they must see, and what a refusing, hanging or dropping peer does to the
// target's row and the log.
#include "outputs_fixture.h"
#include "standin/peer_standins.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

using namespace tarn;
using namespace tarn::test;
using standin::PeerKind;
using standin::PeerMode;
using standin::PeerStandin;
using State = std::map<std::string, std::string>;

namespace {

const std::string ANNA_TEMPLATE =
    "<templateData><componentData id=\"f0\"><data id=\"text\" value=\"Anna &quot;AB&quot; &lt;Bérger&gt; &amp; "
    "Co\\Z\"/></componentData><componentData id=\"f1\"><data id=\"text\" value=\"Keynote\"/></componentData>"
    "</templateData>";
const std::string EMPTY_TEMPLATE =
    "<templateData><componentData id=\"f0\"><data id=\"text\" value=\"\"/></componentData><componentData "
    "id=\"f1\"><data id=\"text\" value=\"\"/></componentData></templateData>";

struct PeerCase {
    const char* label;
    PeerKind kind;
    std::function<json(int port)> entry;
    State on_air;  // what the peer holds once Anna is on
    State off;     // and after a clear
    // The row's error when the peer refuses.
    const char* refusal;
    // What one value of a request names, to tell the changes apart.
    std::function<std::string(const standin::PeerRequest&)> value;
};

const std::string anna = anna_name().toStdString();

std::vector<PeerCase> peer_cases() {
    return {
        {"webhook",
         PeerKind::Webhook,
         [](int port) {
             return json{{"type", "webhook"},
                         {"name", "Hook"},
                         {"url", "http://127.0.0.1:" + std::to_string(port) + "/hook"},
                         {"secret", "s3cr3t"}};
         },
         {{"body", json{{"uid", "spk-anna"}, {"name", anna}}.dump()}},
         {{"body", "{}"}},
         "Antwort HTTP 503",
         [](const standin::PeerRequest& r) { return r.body; }},
        {"companion",
         PeerKind::Companion,
         [](int port) {
             return json{{"type", "companion"}, {"name", "Deck"}, {"host", "127.0.0.1"}, {"port", port}};
         },
         {{"tarn_speaker_name", anna}, {"tarn_speaker_uid", "spk-anna"}, {"tarn_programme", "Keynote"}},
         {{"tarn_speaker_name", ""}, {"tarn_speaker_uid", ""}, {"tarn_programme", ""}},
         "Antwort HTTP 503",
         [](const standin::PeerRequest& r) { return r.query.count("value") ? r.query.at("value") : ""; }},
        {"vmix",
         PeerKind::Vmix,
         [](int port) {
             return json{{"type", "vmix"},
                         {"name", "Mixer"},
                         {"host", "127.0.0.1"},
                         {"port", port},
                         {"input", "Lower Third"},
                         {"programme_field", "Title.Text"},
                         {"image_field", "Photo.Source"}};
         },
         {{"Lower Third/Name.Text", anna},
          {"Lower Third/Title.Text", "Keynote"},
          {"Lower Third/Photo.Source", "http://127.0.0.1:9/photos/spk-anna.jpg"}},
         {{"Lower Third/Name.Text", ""}, {"Lower Third/Title.Text", ""}, {"Lower Third/Photo.Source", ""}},
         "Antwort HTTP 503",
         [](const standin::PeerRequest& r) { return r.query.count("Value") ? r.query.at("Value") : ""; }},
        {"casparcg",
         PeerKind::CasparCg,
         [](int port) {
             return json{{"type", "casparcg"}, {"name", "CG"}, {"host", "127.0.0.1"}, {"port", port}, {"layer", 20}};
         },
         {{"1-20/1", ANNA_TEMPLATE}},
         {{"1-20/1", EMPTY_TEMPLATE}},
         "CasparCG: 404 CG ERROR",
         [](const standin::PeerRequest& r) { return r.body; }},
    };
}

struct Peer {
    std::unique_ptr<PeerStandin> standin;
    explicit Peer(PeerKind kind) : standin(std::make_unique<PeerStandin>(kind)) {
        EXPECT_GT(standin->start(), 0);
        if (kind == PeerKind::Webhook) standin->require_header("X-Tarn-Secret", "s3cr3t");
        if (kind == PeerKind::Companion) {
            standin->set_variables({"tarn_speaker_name", "tarn_speaker_uid", "tarn_programme"});
        }
    }
    bool holds(const State& wanted) const {
        const State state = standin->state();
        for (const auto& [key, value] : wanted) {
            const auto it = state.find(key);
            if (it == state.end() || it->second != value) return false;
        }
        return true;
    }
};

json with_timeout(json entry, int ms) {
    entry["timeout_ms"] = ms;
    return entry;
}

TEST(OutputPeers, EveryTargetShowsTheSpeakerAndNobodyAfterAClear) {
    for (const PeerCase& c : peer_cases()) {
        SCOPED_TRACE(c.label);
        Peer peer(c.kind);
        HubFixture f;
        f.hub.configure(json::array({c.entry(peer.standin->port())}));
        ASSERT_EQ(f.hub.rows().size(), 1u);
        EXPECT_EQ(f.status().state, TargetState::Idle);

        f.hub.publish(speaker("spk-anna", anna_name()));
        ASSERT_TRUE(wait_until([&] { return peer.holds(c.on_air) && f.status().state == TargetState::Ok; }))
            << f.status().last_error.toStdString();
        EXPECT_TRUE(f.status().last_success.isValid());

        f.hub.publish(nobody());
        ASSERT_TRUE(wait_until([&] { return peer.holds(c.off); }));
        EXPECT_TRUE(f.warnings.isEmpty()) << f.warnings.join("\n").toStdString();
    }
}

TEST(OutputPeers, AFailingPeerIsOneWarningUntilItTakesTheNewestChange) {
    const std::pair<PeerMode, const char*> faults[] = {
        {PeerMode::Refuse, nullptr},
        {PeerMode::Hang, "Zeitüberschreitung nach 300 ms"},
        {PeerMode::Drop, "Verbindung vom Ziel beendet"},
    };
    for (const PeerCase& c : peer_cases()) {
        for (const auto& [mode, expected] : faults) {
            SCOPED_TRACE(std::string(c.label) + " mode " + std::to_string(static_cast<int>(mode)));
            Peer peer(c.kind);
            peer.standin->set_mode(mode);
            HubFixture f;
            f.hub.configure(json::array({with_timeout(c.entry(peer.standin->port()), 300)}));

            f.hub.publish(speaker("spk-anna", anna_name()));
            ASSERT_TRUE(wait_until([&] { return f.status().state == TargetState::Failing; }));
            EXPECT_EQ(f.status().last_error.toStdString(), expected ? expected : c.refusal);
            // Tried again and again while it fails: still the one line.
            const std::size_t seen = peer.standin->requests().size();
            ASSERT_TRUE(peer.standin->wait_for_requests(seen + 2));
            EXPECT_EQ(f.warnings.size(), 1) << f.warnings.join("\n").toStdString();
            EXPECT_TRUE(f.warnings.value(0).contains(QString::fromUtf8("»")));

            // Changes while it fails: the newest is what reaches it.
            f.hub.publish(speaker("spk-bob", "Bob"));
            f.hub.publish(speaker("spk-eve", "Eve"));
            peer.standin->set_mode(PeerMode::Answer);
            State eve = c.on_air;
            for (auto& [key, value] : eve) {
                if (value == anna) value = "Eve";
            }
            if (c.kind == PeerKind::CasparCg) {
                eve = {{"1-20/1",
                        "<templateData><componentData id=\"f0\"><data id=\"text\" value=\"Eve\"/>"
                        "</componentData><componentData id=\"f1\"><data id=\"text\" "
                        "value=\"Keynote\"/></componentData></templateData>"}};
            } else if (c.kind == PeerKind::Webhook) {
                eve = {{"body", json{{"uid", "spk-eve"}, {"name", "Eve"}}.dump()}};
            } else if (c.kind == PeerKind::Companion) {
                eve["tarn_speaker_uid"] = "spk-eve";
            } else {
                eve["Lower Third/Photo.Source"] = "http://127.0.0.1:9/photos/spk-eve.jpg";
            }
            ASSERT_TRUE(wait_until([&] { return peer.holds(eve) && f.status().state == TargetState::Ok; }));
            EXPECT_EQ(f.warnings.size(), 1);
            EXPECT_EQ(f.successes.size(), 1);
        }
    }
}

TEST(OutputPeers, ThePeersOwnRefusalsAreTheRowsError) {
    struct Refusal {
        const char* label;
        PeerKind kind;
        json entry;
        const char* error;
    };
    Peer webhook(PeerKind::Webhook), deck(PeerKind::Companion);
    const std::string hook = "http://127.0.0.1:" + std::to_string(webhook.standin->port()) + "/hook";
    const Refusal cases[] = {
        {"webhook without its secret", PeerKind::Webhook, json{{"type", "webhook"}, {"name", "Hook"}, {"url", hook}},
         "Antwort HTTP 401"},
        {"webhook with another secret", PeerKind::Webhook,
         json{{"type", "webhook"}, {"name", "Hook"}, {"url", hook}, {"secret", "falsch"}}, "Antwort HTTP 401"},
        {"companion variable it does not know", PeerKind::Companion,
         json{{"type", "companion"},
              {"name", "Deck"},
              {"host", "127.0.0.1"},
              {"port", deck.standin->port()},
              {"name_variable", "speaker"}},
         "Antwort HTTP 404"},
        {"nobody listening", PeerKind::Vmix,
         json{{"type", "vmix"}, {"name", "Mixer"}, {"host", "127.0.0.1"}, {"port", 1}, {"input", "1"}},
         "Verbindung abgelehnt"},
        {"OBS where nobody listens", PeerKind::Vmix,
         json{{"type", "obs"}, {"name", "OBS"}, {"host", "127.0.0.1"}, {"port", 1}, {"text_source", "Sprecher"}},
         "Verbindung abgelehnt"},
        {"OBS where a web server answers", PeerKind::Webhook,
         json{{"type", "obs"},
              {"name", "OBS"},
              {"host", "127.0.0.1"},
              {"port", webhook.standin->port()},
              {"text_source", "Sprecher"}},
         "keine Verbindung zu OBS"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.label);
        HubFixture f;
        f.hub.configure(json::array({c.entry}));
        f.hub.publish(speaker("spk-anna", "Anna"));
        ASSERT_TRUE(wait_until([&] { return f.status().state == TargetState::Failing; }));
        EXPECT_EQ(f.status().last_error.toStdString(), c.error);
    }
}

TEST(OutputPeers, TheNewestChangeReplacesWhatATargetHasNotSent) {
    for (const PeerCase& c : peer_cases()) {
        SCOPED_TRACE(c.label);
        Peer peer(c.kind);
        peer.standin->set_mode(PeerMode::Hang);
        HubFixture f;
        f.hub.configure(json::array({with_timeout(c.entry(peer.standin->port()), 60000)}));
        f.hub.publish(speaker("spk-anna", "Anna"));
        ASSERT_TRUE(peer.standin->wait_for_requests(1));
        for (const char* name : {"Bob", "Carl", "Dora"}) f.hub.publish(speaker(QString("spk-") + name, name));
        // The hanging request ends with the connection; the next one is the newest.
        peer.standin->set_mode(PeerMode::Answer);
        peer.standin->stop();
        peer.standin->start(peer.standin->port());
        ASSERT_TRUE(wait_until([&] {
            for (const auto& r : peer.standin->requests()) {
                if (c.value(r).find("Dora") != std::string::npos) return true;
            }
            return false;
        }));
        for (const auto& r : peer.standin->requests()) {
            EXPECT_EQ(c.value(r).find("Bob"), std::string::npos);
            EXPECT_EQ(c.value(r).find("Carl"), std::string::npos);
        }
    }
}

TEST(OutputPeers, AHangingTargetDelaysNoOther) {
    Peer hanging(PeerKind::Vmix), quick(PeerKind::CasparCg);
    hanging.standin->set_mode(PeerMode::Hang);
    HubFixture f;
    const auto cases = peer_cases();
    f.hub.configure(json::array(
        {with_timeout(cases[2].entry(hanging.standin->port()), 60000), cases[3].entry(quick.standin->port())}));
    f.hub.publish(speaker("spk-anna", anna_name()));
    ASSERT_TRUE(hanging.standin->wait_for_requests(1));
    ASSERT_TRUE(wait_until([&] { return quick.holds({{"1-20/1", ANNA_TEMPLATE}}); }));
    f.hub.publish(nobody());
    ASSERT_TRUE(wait_until([&] { return quick.holds({{"1-20/1", EMPTY_TEMPLATE}}); }));
    EXPECT_EQ(hanging.standin->requests().size(), 1u);
    EXPECT_EQ(f.status(0).state, TargetState::Idle);
    // The peer holds it before its answer is back.
    EXPECT_TRUE(wait_until([&] { return f.status(1).state == TargetState::Ok; }));
}

TEST(OutputPeers, AKeptConnectionThatEndsIsReopenedAndTheSpeakerSentAgain) {
    Peer peer(PeerKind::CasparCg);
    HubFixture f;
    f.hub.configure(json::array({peer_cases()[3].entry(peer.standin->port())}));
    f.hub.publish(speaker("spk-anna", anna_name()));
    ASSERT_TRUE(wait_until([&] { return peer.holds({{"1-20/1", ANNA_TEMPLATE}}); }));
    EXPECT_EQ(peer.standin->connections(), 1);

    // The graphics server restarts: it has forgotten the template's data.
    const int port = peer.standin->port();
    peer.standin = std::make_unique<PeerStandin>(PeerKind::CasparCg);
    ASSERT_TRUE(wait_until([&] { return f.status().state == TargetState::Failing; }));
    ASSERT_EQ(peer.standin->start(port), port);
    ASSERT_TRUE(wait_until([&] { return peer.holds({{"1-20/1", ANNA_TEMPLATE}}); }));
    EXPECT_TRUE(wait_until([&] { return f.status().state == TargetState::Ok; }));
    EXPECT_EQ(f.warnings.size(), 1);
}

TEST(OutputPeers, SecretsAppearInNoRowAndNoLogLine) {
    PeerStandin refusing(PeerKind::Vmix);
    ASSERT_GT(refusing.start(), 0);
    refusing.set_mode(PeerMode::Refuse);
    const std::string port = std::to_string(refusing.port());
    HubFixture f;
    f.hub.configure(json::array({
        json{{"type", "webhook"},
             {"name", "Hook"},
             {"url", "http://user:pw-XYZ@127.0.0.1:" + port + "/hook?token=tok-XYZ"},
             {"secret", "sec-XYZ"}},
        json{{"type", "vmix"},
             {"name", "Mixer"},
             {"host", "127.0.0.1"},
             {"port", refusing.port()},
             {"input", "1"},
             {"user", "op"},
             {"password", "pw-XYZ"}},
        json{{"type", "obs"},
             {"name", "OBS"},
             {"host", "127.0.0.1"},
             {"port", refusing.port()},
             {"password", "pw-XYZ"},
             {"text_source", "Sprecher"}},
        json{{"type", "vmix"}, {"name", "Kaputt"}, {"host", "127.0.0.1"}, {"password", "pw-XYZ"}},
    }));
    f.hub.publish(speaker("spk-anna", "Anna"));
    ASSERT_TRUE(wait_until([&] {
        for (const auto& row : f.hub.rows()) {
            if (row.status.state != TargetState::Failing) return false;
        }
        return true;
    }));
    // The webhook's header did carry it.
    bool sent = false;
    for (const auto& r : refusing.requests())
        sent |= r.headers.count("x-tarn-secret") && r.headers.at("x-tarn-secret") == "sec-XYZ";
    EXPECT_TRUE(sent);
    QStringList said = f.warnings;
    for (const auto& row : f.hub.rows()) said << row.address << row.status.last_error << row.name;
    for (const QString& line : said) EXPECT_FALSE(line.contains("XYZ")) << line.toStdString();
}

}  // namespace
