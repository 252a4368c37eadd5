// OBS Studio itself (make test-obs): a publication on the stand-in's stage
// sets OBS's text source and its image source's file, read back through obs-websocket's own
// GetInputSettings; a wrong password is the row's error.
#include "outputs/obs_auth.h"
#include "session_outputs_fixture.h"

#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

using namespace tarn;
using namespace tarn::test;
using nlohmann::ordered_json;

namespace {

struct ObsPeer {
    int port = qEnvironmentVariableIntValue("TARN_OBS_PORT");
    QString password = qEnvironmentVariable("TARN_OBS_PASSWORD");
    QString source = qEnvironmentVariable("TARN_OBS_TEXT_SOURCE", "Sprecher");
};

// The text of an input, asked the way any obs-websocket client asks.
class ObsReader {
public:
    explicit ObsReader(const ObsPeer& obs) : obs_(obs) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            const QJsonObject d = frame["d"].toObject();
            if (frame["op"].toInt() == 0) {
                QJsonObject identify{{"rpcVersion", 1}};
                const QJsonObject auth = d["authentication"].toObject();
                if (!auth.isEmpty()) {
                    identify["authentication"] = outputs::obs_authentication(obs_.password, auth["salt"].toString(),
                                                                             auth["challenge"].toString());
                }
                send(1, identify);
            } else if (frame["op"].toInt() == 2) {
                identified_ = true;
            } else if (frame["op"].toInt() == 7) {
                settings_ = d["responseData"].toObject()["inputSettings"].toObject();
                answered_ = true;
            }
        });
        socket_.open(QUrl(QString("ws://127.0.0.1:%1").arg(obs_.port)));
    }

    std::optional<QString> text(const QString& input) { return setting(input, "text"); }

    std::optional<QString> setting(const QString& input, const char* key) {
        if (!wait_until([&] { return identified_; })) return std::nullopt;
        answered_ = false;
        send(6, {{"requestType", "GetInputSettings"},
                 {"requestId", "read"},
                 {"requestData", QJsonObject{{"inputName", input}}}});
        if (!wait_until([&] { return answered_; })) return std::nullopt;
        return settings_[key].toString();
    }

private:
    void send(int op, const QJsonObject& d) {
        socket_.sendTextMessage(QJsonDocument(QJsonObject{{"op", op}, {"d", d}}).toJson(QJsonDocument::Compact));
    }
    const ObsPeer& obs_;
    QWebSocket socket_;
    bool identified_ = false, answered_ = false;
    QJsonObject settings_;
};

ordered_json obs_entry(const ObsPeer& obs, const QString& password) {
    return ordered_json{{"type", "obs"},
                        {"name", "Stream"},
                        {"host", "127.0.0.1"},
                        {"port", obs.port},
                        {"password", password.toStdString()},
                        {"text_source", obs.source.toStdString()},
                        {"image_source", "Foto"}};
}

TEST_F(SessionOutputs, APublicationSetsObssTextSource) {
    const ObsPeer obs;
    if (obs.port <= 0) GTEST_SKIP() << "no OBS: run 'make test-obs'";
    start(ordered_json::array({obs_entry(obs, obs.password)}));
    ObsReader reader(obs);
    for (const auto& speaker : {std::pair{"spk-lena", "Lena Hoffmann"}, std::pair{"spk-anna", "Anna Berger"}}) {
        const char* uid = speaker.first;
        const char* name = speaker.second;
        assign(uid, name);
        ASSERT_TRUE(wait_until([&] { return on_stage(uid); }));
        ASSERT_TRUE(wait_until([&] { return reader.text(obs.source) == QString(name); }, 20000))
            << reader.text(obs.source).value_or("<no answer>").toStdString() << " "
            << status().last_error.toStdString();
    }
    // Anna's photo as the load kept it, from a file of the user's alone.
    const QString file = reader.setting("Foto", "file").value_or("");
    ASSERT_TRUE(file.startsWith(home.path())) << file.toStdString();
    EXPECT_EQ(QFileInfo(file).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    EXPECT_FALSE(QImage(file).isNull());
    session->clear_speaker();
    ASSERT_TRUE(wait_until([&] { return reader.text(obs.source) == QString(); }, 20000));
    EXPECT_EQ(reader.setting("Foto", "file"), QString());
    EXPECT_EQ(status().state, TargetState::Ok);
}

TEST_F(SessionOutputs, AWrongObsPasswordIsTheRowsError) {
    const ObsPeer obs;
    if (obs.port <= 0) GTEST_SKIP() << "no OBS: run 'make test-obs'";
    start(ordered_json::array({obs_entry(obs, "falsch")}));
    assign("spk-lena", "Lena Hoffmann");
    ASSERT_TRUE(wait_until([&] { return status().state == TargetState::Failing; }, 20000));
    EXPECT_EQ(status().last_error, QString::fromUtf8("OBS: Anmeldung abgelehnt (Passwort)"));
}

}  // namespace
