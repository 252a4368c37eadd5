// The session feeds the outputs with what the stage's record says, and a
// target that hangs delays nothing of the stage.
#include "session_outputs_fixture.h"
#include "standin/peer_standins.h"

using namespace tarn;
using namespace tarn::test;
using nlohmann::ordered_json;
using standin::PeerKind;
using standin::PeerMode;
using standin::PeerStandin;

namespace {

std::string caspar_name(const PeerStandin& peer) {
    const auto state = peer.state();
    const auto it = state.find("1-20/1");
    if (it == state.end()) return "<none>";
    const std::string& data = it->second;
    const std::size_t at = data.find("value=\"");
    return data.substr(at + 7, data.find('"', at + 7) - at - 7);
}

TEST_F(SessionOutputs, WhatTheStageTookReachesTheTargetsAndAHangingOneDelaysNothing) {
    PeerStandin caspar(PeerKind::CasparCg), hanging(PeerKind::Vmix);
    ASSERT_GT(caspar.start(), 0);
    ASSERT_GT(hanging.start(), 0);
    hanging.set_mode(PeerMode::Hang);
    start(ordered_json::array(
        {ordered_json{{"type", "vmix"},
                      {"name", "Mixer"},
                      {"host", "127.0.0.1"},
                      {"port", hanging.port()},
                      {"input", "1"},
                      {"timeout_ms", 60000}},
         ordered_json{{"type", "casparcg"}, {"name", "CG"}, {"host", "127.0.0.1"}, {"port", caspar.port()}}}));
    // Loading the programme changes nothing on air: the targets keep what they show.
    EXPECT_EQ(caspar.requests().size(), 0u);

    assign("spk-lena", "Lena Hoffmann");
    ASSERT_TRUE(wait_until([&] { return on_stage("spk-lena") && caspar_name(caspar) == "Lena Hoffmann"; }));
    ASSERT_TRUE(hanging.wait_for_requests(1));

    session->clear_speaker();
    ASSERT_TRUE(wait_until([&] { return on_stage("") && caspar_name(caspar) == ""; }));
    assign("spk-anna", "Anna Berger");
    ASSERT_TRUE(wait_until([&] { return on_stage("spk-anna") && caspar_name(caspar) == "Anna Berger"; }));
    // Still the first request, hanging.
    EXPECT_EQ(hanging.requests().size(), 1u);
    EXPECT_EQ(status(0).state, TargetState::Idle);
}

TEST_F(SessionOutputs, ASavedListOfOutputsIsFollowedWithWhatIsOnAir) {
    PeerStandin caspar(PeerKind::CasparCg);
    ASSERT_GT(caspar.start(), 0);
    start(ordered_json::array());
    assign("spk-lena", "Lena Hoffmann");
    ASSERT_TRUE(wait_until([&] { return on_stage("spk-lena"); }));

    const ordered_json list = ordered_json::array(
        {ordered_json{{"type", "casparcg"}, {"name", "CG"}, {"host", "127.0.0.1"}, {"port", caspar.port()}}});
    ASSERT_TRUE(config.save_settings({{settings::outputs.key, list}}));
    ASSERT_EQ(session->output_targets()->rows().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return caspar_name(caspar) == "Lena Hoffmann"; }));
}

}  // namespace

namespace {

// The window listens to the session's log after making it: an entry of
// config.json that makes no target is still said there.
TEST_F(SessionOutputs, AnEntryThatMakesNoTargetIsSaidInTheLog) {
    start(ordered_json::array({ordered_json{{"type", "osc"}, {"name", "Licht"}, {"port", 9000}}}));
    EXPECT_TRUE(log.contains(QString::fromUtf8("Ausgang »Licht« (osc) nicht eingerichtet: \"host\" fehlt")))
        << log.join("\n").toStdString();
    ASSERT_EQ(session->output_targets()->rows().size(), 1u);
    EXPECT_EQ(status().state, TargetState::Failing);
}

}  // namespace
