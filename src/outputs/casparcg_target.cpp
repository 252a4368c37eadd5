// CasparCG's AMCP over one kept TCP connection: CG UPDATE on the configured
// channel-layer and template layer, answered by one status line.
#include "outputs/amcp.h"
#include "outputs/drivers.h"
#include "outputs/target_options.h"

#include <QNetworkProxy>
#include <QTcpSocket>

namespace tarn::outputs {

// Both id and value are escaped for XML, and the value's apostrophes become &apos; too; e.g.
// {("f0", "A & B")} gives <templateData><componentData id="f0"><data id="text" value="A &amp;
// B"/></componentData></templateData>.
QString template_data(const std::vector<std::pair<QString, QString>>& fields) {
    QString out = "<templateData>";
    for (const auto& [id, value] : fields) {
        out += QString("<componentData id=\"%1\"><data id=\"text\" value=\"%2\"/></componentData>")
                   .arg(id.toHtmlEscaped(), value.toHtmlEscaped().replace('\'', "&apos;"));
    }
    return out + "</templateData>";
}

// Carriage returns are dropped and newlines become \n, so the parameter stays on the one command
// line; e.g. say "hi" becomes "say \"hi\"".
QString amcp_quoted(const QString& text) {
    QString out = "\"";
    for (const QChar c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            continue;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

class CasparCg : public OutputDriver {
public:
    CasparCg(QString host, int port, int channel, int layer, int cg_layer, QString name_key, QString programme_key)
        : host_(std::move(host)),
          port_(port),
          channel_(channel),
          layer_(layer),
          cg_layer_(cg_layer),
          name_key_(std::move(name_key)),
          programme_key_(std::move(programme_key)) {}

    QString address() const override {
        return QString("%1:%2 · %3-%4").arg(host_).arg(port_).arg(channel_).arg(layer_);
    }

    void send(const OutputChange& change, Done done) override {
        std::vector<std::pair<QString, QString>> fields;
        // Off air both fields are sent empty, which clears the template's text; with an empty
        // programme key only the name field is sent.
        fields.emplace_back(name_key_, change.on_air ? change.name : QString());
        if (!programme_key_.isEmpty())
            fields.emplace_back(programme_key_, change.on_air ? change.programme : QString());
        // E.g. channel 1, layer 20 and template layer 1 give CG 1-20 UPDATE 1 "<templateData>…",
        // ended by CRLF.
        command_ = QString("CG %1-%2 UPDATE %3 %4\r\n")
                       .arg(channel_)
                       .arg(layer_)
                       .arg(cg_layer_)
                       .arg(amcp_quoted(template_data(fields)))
                       .toUtf8();
        // A new send replaces the pending callback and discards any half-read answer, so only the
        // reply that follows this command completes it.
        done_ = std::move(done);
        answer_.clear();
        if (socket_ && socket_->state() == QAbstractSocket::ConnectedState) {
            socket_->write(command_);
            return;
        }
        // While connecting, only command_ and done_ change; the connected handler then writes the
        // newest command.
        if (socket_) return;  // connecting: the command goes once connected
        socket_ = new QTcpSocket(this);
        socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket_->setProxy(QNetworkProxy::NoProxy);
        // Writes only while a callback is pending, so a command aborted during connecting is never
        // sent.
        connect(socket_, &QTcpSocket::connected, this, [this] {
            if (done_) socket_->write(command_);
        });
        connect(socket_, &QTcpSocket::readyRead, this, &CasparCg::read);
        connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            const QString text =
                error == QAbstractSocket::ConnectionRefusedError ? QString::fromUtf8("Verbindung abgelehnt")
                : error == QAbstractSocket::HostNotFoundError    ? QString::fromUtf8("Rechner nicht gefunden")
                                                                 : QString::fromUtf8("Verbindung vom Ziel beendet");
            drop(text);
        });
        // Both this and errorOccurred lead to drop; close() cuts the socket's signals first, so
        // one failure is reported once.
        connect(socket_, &QTcpSocket::disconnected, this,
                [this] { drop(QString::fromUtf8("Verbindung vom Ziel beendet")); });
        socket_->connectToHost(host_, static_cast<quint16>(port_));
    }

    void abort() override {
        done_ = {};
        close();
    }

private:
    // Bytes gather until a CRLF arrives; only the first line counts as the status, and any rest
    // stays in answer_.
    void read() {
        answer_ += socket_->readAll();
        const int end = answer_.indexOf("\r\n");
        if (end < 0) return;
        const QByteArray line = answer_.left(end);
        answer_.remove(0, end + 2);
        if (!done_) return;  // an answer to nothing asked now
        Done done = std::move(done_);
        done_ = {};
        // AMCP success codes start with 2; any other line is passed on, cut to 120 bytes.
        if (line.startsWith('2')) {
            done({});
        } else {
            done(QString::fromUtf8("CasparCG: %1").arg(QString::fromUtf8(line.left(120))));
        }
    }

    // The connection ended or never came: the next send connects anew.
    void drop(const QString& error) {
        // The socket is gone before the callback runs, so a send made from inside the callback
        // opens a fresh connection.
        close();
        if (done_) {
            Done done = std::move(done_);
            done_ = {};
            done(error);
        } else {
            emit connection_lost(error);
        }
    }

    void close() {
        if (!socket_) return;
        QTcpSocket* socket = socket_;
        socket_ = nullptr;
        // Signals are cut before abort so the abort's own disconnected signal cannot re-enter
        // drop; deleteLater because this may run inside one of the socket's own signals.
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    const QString host_;
    const int port_, channel_, layer_, cg_layer_;
    const QString name_key_, programme_key_;
    QTcpSocket* socket_ = nullptr;
    QByteArray command_, answer_;
    Done done_;
};

}  // namespace

DriverResult make_casparcg(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> host = options.host();
    const Result<int> port = options.port(5250);
    const Result<int> channel = options.number("channel", 1, 1, 9999);
    const Result<int> layer = options.number("layer", 20, 0, 99999);
    const Result<int> cg_layer = options.number("cg_layer", 1, 0, 99999);
    const Result<QString> name_key = options.text("name_key", "f0");
    const Result<QString> programme_key = options.text("programme_key", "f1");
    // Errors come in a fixed order: host, name_key, programme_key, then port, channel, layer,
    // cg_layer. Defaults are port 5250, channel 1, layer 20 and template layer 1.
    if (!host || !name_key || !programme_key) {
        return fail(!host ? host.error() : !name_key ? name_key.error() : programme_key.error());
    }
    for (const auto* r : {&port, &channel, &layer, &cg_layer}) {
        if (!*r) return fail(r->error());
    }
    // An empty name key would leave nothing to write; an empty programme key is allowed and drops
    // that field.
    if (name_key->isEmpty()) return fail("\"name_key\" fehlt");
    return std::unique_ptr<OutputDriver>(
        std::make_unique<CasparCg>(*host, *port, *channel, *layer, *cg_layer, *name_key, *programme_key));
}

}  // namespace tarn::outputs
