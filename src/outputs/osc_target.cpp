// OSC 1.0 over UDP: one message per field, each with one string argument.
// The format is small enough to write here: an address pattern, a type tag
// string and the argument, each padded with NULs to a multiple of four.
#include "outputs/drivers.h"
#include "outputs/osc_message.h"
#include "outputs/target_options.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QRegularExpression>
#include <QUdpSocket>

namespace tarn::outputs {

namespace {

// Appends the text, one NUL, and then NULs until the buffer's length is a multiple of four. "/a"
// becomes 4 bytes, while "/abc" becomes 8, since at least one NUL is always added.
void append_padded(QByteArray& out, const QByteArray& text) {
    out.append(text);
    out.append(char(0));
    while (out.size() % 4 != 0) out.append(char(0));
}

}  // namespace

// ",s" pads to 4 bytes, and an empty argument becomes four NULs.
QByteArray osc_message(const QByteArray& address, const QString& argument) {
    QByteArray out;
    append_padded(out, address);
    append_padded(out, ",s");
    append_padded(out, argument.toUtf8());
    return out;
}

namespace {

// Resolves the host once, keeps the result in target_, and writes three datagrams per change.
class Osc : public OutputDriver {
public:
    Osc(QString host, int port, QByteArray prefix) : host_(std::move(host)), port_(port), prefix_(std::move(prefix)) {}
    QString address() const override { return QString("udp://%1:%2%3").arg(host_).arg(port_).arg(QString(prefix_)); }

    // A literal address is used directly. Otherwise only one lookup runs at a time, and sends made
    // meanwhile only replace pending_ and done_, which flush() reads when the lookup ends.
    void send(const OutputChange& change, Done done) override {
        pending_ = change;
        done_ = std::move(done);
        if (!target_.isNull()) {
            flush();
            return;
        }
        if (const QHostAddress literal(host_); !literal.isNull()) {
            target_ = literal;
            flush();
            return;
        }
        if (lookup_ >= 0) return;
        lookup_ = QHostInfo::lookupHost(host_, this, [this](const QHostInfo& info) {
            lookup_ = -1;
            for (const QHostAddress& a : info.addresses()) {
                if (a.protocol() == QAbstractSocket::IPv4Protocol || target_.isNull()) target_ = a;
            }
            // target_ stays null, so the next send looks the host up again.
            if (target_.isNull()) {
                finish(QString::fromUtf8("Rechner nicht gefunden"));
                return;
            }
            flush();
        });
    }

    void abort() override {
        done_ = {};
        // Cancels a running lookup and resets lookup_, so the next send starts a fresh one.
        if (lookup_ >= 0) QHostInfo::abortHostLookup(lookup_);
        lookup_ = -1;
    }

private:
    void flush() {
        // With no callback waiting (after abort), nothing is sent.
        if (!done_) return;
        if (!socket_) socket_ = new QUdpSocket(this);
        const bool on = pending_.on_air;
        // Off air, every path gets an empty string.
        const std::pair<const char*, QString> fields[] = {
            {"/name", on ? pending_.name : QString()},
            {"/uid", on ? pending_.uid : QString()},
            {"/programme", on ? pending_.programme : QString()},
        };
        for (const auto& [path, value] : fields) {
            // For example, prefix "/tarn/speaker" plus "/name" gives "/tarn/speaker/name".
            const QByteArray datagram = osc_message(prefix_ + path, value);
            // A short or failed write ends the attempt with the socket's error, and the remaining
            // fields of the change are not sent.
            if (socket_->writeDatagram(datagram, target_, static_cast<quint16>(port_)) != datagram.size()) {
                finish(QString::fromUtf8("nicht gesendet: %1").arg(socket_->errorString()));
                return;
            }
        }
        finish({});
    }

    void finish(const QString& error) {
        Done done = std::move(done_);
        done_ = {};
        if (done) done(error);
    }

    const QString host_;
    const int port_;
    const QByteArray prefix_;
    QHostAddress target_;
    int lookup_ = -1;
    QUdpSocket* socket_ = nullptr;
    OutputChange pending_;
    Done done_;
};

}  // namespace

DriverResult make_osc(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> host = options.host();
    const Result<int> port = options.number("port", 0, 1, 65535);
    const Result<QString> prefix = options.text("address", "/tarn/speaker");
    // Errors are reported in the order host, port, address.
    if (!host || !port || !prefix) return fail(!host ? host.error() : !port ? port.error() : prefix.error());
    // OSC's address patterns are ASCII without blanks and start with '/'.
    static const QRegularExpression pattern("^(/[!-~]+)+$");
    // '/' lies inside [!-~], so "/tarn/" matches the pattern. The endsWith check is what rejects a
    // trailing slash.
    if (!pattern.match(*prefix).hasMatch() || prefix->endsWith('/')) {
        return fail("\"address\" ist keine OSC-Adresse");
    }
    // toLatin1 loses nothing, because the pattern admits only printable ASCII.
    return std::unique_ptr<OutputDriver>(std::make_unique<Osc>(*host, *port, prefix->toLatin1()));
}

}  // namespace tarn::outputs
