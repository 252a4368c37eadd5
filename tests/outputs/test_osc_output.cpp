// The OSC target against liblo's own receiver, oscdump.
#include "outputs/osc_message.h"
#include "outputs_fixture.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QUdpSocket>

using namespace tarn;
using namespace tarn::test;

namespace {

// oscdump's lines "TIMETAG /tarn/... s \"value\"", as "/tarn/... value"; the
// probes left out.
QStringList messages(const QByteArray& output) {
    QStringList out;
    for (const QByteArray& line : output.split('\n')) {
        const int path = line.indexOf(' ');
        const int tag = line.indexOf(" s \"", path + 1);
        if (path < 0 || tag < 0 || !line.endsWith('"') || !line.mid(path + 1).startsWith("/tarn/")) continue;
        out << QString::fromUtf8(line.mid(path + 1, tag - path - 1)) + " " +
                   QString::fromUtf8(line.mid(tag + 4, line.size() - tag - 5));
    }
    return out;
}

TEST(OscOutput, OscdumpReceivesNameUidAndProgrammeAndTheClear) {
    if (QStandardPaths::findExecutable("oscdump").isEmpty()) GTEST_SKIP() << "oscdump missing (liblo-tools)";
    QUdpSocket probe_port;
    ASSERT_TRUE(probe_port.bind(QHostAddress::LocalHost, 0));
    const quint16 port = probe_port.localPort();
    probe_port.close();

    QProcess dump;
    QByteArray output;
    dump.start("oscdump", {"-L", QString::number(port)});
    ASSERT_TRUE(dump.waitForStarted());
    QObject::connect(&dump, &QProcess::readyReadStandardOutput, [&] { output += dump.readAllStandardOutput(); });
    // oscdump says nothing when it listens: a probe goes until it is heard.
    QUdpSocket probe;
    ASSERT_TRUE(wait_until([&] {
        probe.writeDatagram(outputs::osc_message("/probe", "x"), QHostAddress::LocalHost, port);
        return output.contains("/probe");
    }));
    output.clear();

    HubFixture f;
    f.hub.configure(json::array({json{{"type", "osc"}, {"name", "Licht"}, {"host", "127.0.0.1"}, {"port", port}}}));
    f.hub.publish(speaker("spk-anna", QString::fromUtf8("Anna Bérger, Dr.")));
    ASSERT_TRUE(wait_until([&] { return messages(output).size() >= 3; })) << output.toStdString();
    EXPECT_EQ(messages(output), (QStringList{QString::fromUtf8("/tarn/speaker/name Anna Bérger, Dr."),
                                             "/tarn/speaker/uid spk-anna", "/tarn/speaker/programme Keynote"}));
    EXPECT_EQ(f.status().state, TargetState::Ok);

    output.clear();
    f.hub.publish(nobody());
    ASSERT_TRUE(wait_until([&] { return messages(output).size() >= 3; }));
    EXPECT_EQ(messages(output), (QStringList{"/tarn/speaker/name ", "/tarn/speaker/uid ", "/tarn/speaker/programme "}));
    dump.kill();
    dump.waitForFinished();
}

}  // namespace
