#pragma once
// A stage's run on the stand-in data service whose config.json names
// outputs: the operator's manual assignment and clear are what go on air.
#include "common/settings.h"
#include "outputs/output_hub.h"
#include "session/session_fixture.h"

#include <gtest/gtest.h>

namespace tarn::test {

class SessionOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        server = serve_conference();
        ASSERT_TRUE(server) << "the stand-in did not start";
        choose_main_stage(config, *server);
    }

    void start(const nlohmann::ordered_json& outputs) {
        config.set(settings::outputs.key, outputs);
        ServiceEnvironment env;
        env.timeout_ms = 3000;
        env.output = {200, 1000, 0};
        session = std::make_unique<StageSession>(config, env);
        QObject::connect(session.get(), &StageSession::log_msg,
                         [this](const QString& message, LogLevel) { log << message; });
        session->load_speakers();
        ASSERT_TRUE(wait_until([&] { return session->loaded() != nullptr; }, 120000)) << log.join("\n").toStdString();
    }

    void TearDown() override { session.reset(); }

    void assign(const QString& uid, const QString& name) {
        ASSERT_TRUE(session->assign_manually(session->assignment_scene(std::nullopt), uid, name));
    }
    bool on_stage(const std::string& uid) const { return server->active_speaker("stage-main").value_or("") == uid; }
    const TargetStatus& status(std::size_t i = 0) const { return session->output_targets()->rows().at(i).status; }

    TempHome home;
    std::unique_ptr<standin::StandinServer> server;
    Configuration config;
    std::unique_ptr<StageSession> session;
    QStringList log;
};

}  // namespace tarn::test
