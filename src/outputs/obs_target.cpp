// OBS Studio through obs-websocket 5 (OBS 28 and later): one kept
// connection, identified with the SHA-256 challenge when OBS asks for a
// password, and SetInputSettings on the configured sources per change.
#include "outputs/drivers.h"
#include "outputs/obs_auth.h"
#include "outputs/target_options.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkProxy>
#include <QWebSocket>

#include <set>

namespace tarn::outputs {

// Hashes the UTF-8 of password followed by salt with SHA-256 and base64-encodes it. It then hashes
// that base64 text followed by the challenge's UTF-8 bytes and base64-encodes again. Base64 output
// is plain ASCII, so fromLatin1 loses nothing.
QString obs_authentication(const QString& password, const QString& salt, const QString& challenge) {
    // The secret is kept as its base64 text and not decoded, because the second hash covers that
    // text form.
    const QByteArray secret =
        QCryptographicHash::hash((password + salt).toUtf8(), QCryptographicHash::Sha256).toBase64();
    return QString::fromLatin1(
        QCryptographicHash::hash(secret + challenge.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

namespace {

// message() acts only on Hello, Identified and RequestResponse. A frame without "op" reads as -1
// and falls through every branch.
enum Op { Hello = 0, Identify = 1, Identified = 2, Request = 6, RequestResponse = 7 };
// obs-websocket's close code for a wrong password.
constexpr int AUTHENTICATION_FAILED = 4009;

// Keeps one socket across sends. The first send opens it, Hello is answered with Identify, and
// Identified releases the requests of the current change. Each RequestResponse then ticks its id
// off waiting_ until the set is empty or one fails. The callback is called at most once through
// finish(), and drop() tears the socket down on an error or a close.
class Obs : public OutputDriver {
public:
    Obs(QString host, int port, QString password, QString text_source, QString programme_source, QString image_source)
        : host_(std::move(host)),
          port_(port),
          password_(std::move(password)),
          text_source_(std::move(text_source)),
          programme_source_(std::move(programme_source)),
          image_source_(std::move(image_source)) {}

    // Shown as the target's address in lists; the text source is appended after the URL.
    QString address() const override { return QString("ws://%1:%2 · %3").arg(host_).arg(port_).arg(text_source_); }

    // The newest change and callback replace any earlier ones, and clearing waiting_ makes
    // message() ignore answers to earlier requests. With an identified socket the requests go at
    // once. With a socket still connecting the Identified branch sends them. Otherwise a new
    // socket is opened.
    void send(const OutputChange& change, Done done) override {
        change_ = change;
        done_ = std::move(done);
        waiting_.clear();
        if (identified_) {
            requests();
            return;
        }
        if (socket_) return;  // the requests go once identified
        // The socket is a child of the driver, and NoProxy makes it connect directly, whatever
        // proxy the application has set.
        socket_ = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
        socket_->setProxy(QNetworkProxy::NoProxy);
        connect(socket_, &QWebSocket::textMessageReceived, this, &Obs::message);
        // A connection that never comes (refused, or no obs-websocket
        // there) may end in either signal first.
        connect(socket_, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
                [this](QAbstractSocket::SocketError) {
                    // After identification an error does not drop here. close() inside drop()
                    // disconnects the socket from this, so whichever of error or disconnected
                    // arrives first is the only one handled.
                    if (!identified_) drop(unreached_text());
                });
        connect(socket_, &QWebSocket::disconnected, this, [this] {
            // The close code picks the text: 4009 means a refused password. Otherwise identified_
            // tells a connection that ended from one that was never reached.
            const int code = socket_ ? socket_->closeCode() : 0;
            drop(code == AUTHENTICATION_FAILED ? QString::fromUtf8("OBS: Anmeldung abgelehnt (Passwort)")
                 : identified_                 ? QString::fromUtf8("Verbindung vom Ziel beendet")
                                               : unreached_text());
        });
        const QString h = host_.contains(':') ? "[" + host_ + "]" : host_;
        socket_->open(QUrl(QString("ws://%1:%2").arg(h).arg(port_)));
    }

    void abort() override {
        done_ = {};
        close();
    }

private:
    void message(const QString& text) {
        // Text that is not a JSON object yields an empty object and op -1, so the frame is
        // ignored.
        const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
        const int op = frame.value("op").toInt(-1);
        const QJsonObject d = frame.value("d").toObject();
        if (op == Hello) {
            // rpcVersion 1 with an eventSubscriptions mask of 0, so no event categories are asked
            // for.
            QJsonObject identify{{"rpcVersion", 1}, {"eventSubscriptions", 0}};
            if (d.contains("authentication")) {
                // When Hello asks for authentication and no password is configured, the attempt
                // ends here with its own message instead of sending Identify.
                if (password_.isEmpty()) {
                    drop(QString::fromUtf8("OBS verlangt ein Passwort"));
                    return;
                }
                const QJsonObject auth = d.value("authentication").toObject();
                identify["authentication"] =
                    obs_authentication(password_, auth.value("salt").toString(), auth.value("challenge").toString());
            }
            post(Identify, identify);
        } else if (op == Identified) {
            // Set before requests() so that later sends go straight to requests(). With no
            // callback waiting (after abort), the connection just stays open for the next send.
            identified_ = true;
            if (done_) requests();
        } else if (op == RequestResponse) {
            const QString id = d.value("requestId").toString();
            // An id not in waiting_ belongs to an earlier change, so erase returns 0 and the
            // answer is dropped. It is also dropped when no attempt waits.
            if (!waiting_.erase(id) || !done_) return;
            const QJsonObject status = d.value("requestStatus").toObject();
            // The first refusal ends the attempt, and clearing waiting_ silences the rest of the
            // batch. For example, with no comment and no code the text is "OBS: Anfrage abgelehnt
            // (Code 0)".
            if (!status.value("result").toBool()) {
                waiting_.clear();
                QString comment = status.value("comment").toString().left(160);
                finish(QString::fromUtf8("OBS: %1 (Code %2)")
                           .arg(comment.isEmpty() ? QString::fromUtf8("Anfrage abgelehnt") : comment)
                           .arg(status.value("code").toInt()));
            } else if (waiting_.empty()) {
                finish({});
            }
        }
    }

    // Sends one SetInputSettings per configured source, each with a fresh increasing id recorded
    // in waiting_. With overlay true the given key is merged into the source's settings. Off air,
    // each value is an empty string.
    void requests() {
        const bool on = change_.on_air;
        const auto set = [&](const QString& input, const QJsonObject& settings) {
            // An empty source name means no such source is configured, so no request is made.
            if (input.isEmpty()) return;
            const QString id = QString::number(++request_id_);
            waiting_.insert(id);
            post(Request,
                 {{"requestType", "SetInputSettings"},
                  {"requestId", id},
                  {"requestData", QJsonObject{{"inputName", input}, {"inputSettings", settings}, {"overlay", true}}}});
        };
        set(text_source_, {{"text", on ? change_.name : QString()}});
        set(programme_source_, {{"text", on ? change_.programme : QString()}});
        // The image is set only when there is a photo file, or off air to clear it. On air without
        // a photo, the image stays as it was.
        if (!change_.photo_file.isEmpty() || !on) set(image_source_, {{"file", on ? change_.photo_file : QString()}});
        // When no request went out, no answer will come, so the attempt succeeds here.
        if (waiting_.empty()) finish({});
    }

    QString unreached_text() const {
        // With no socket, the error reads as unknown and gives the general text.
        switch (socket_ ? socket_->error() : QAbstractSocket::UnknownSocketError) {
            case QAbstractSocket::ConnectionRefusedError: return QString::fromUtf8("Verbindung abgelehnt");
            case QAbstractSocket::HostNotFoundError: return QString::fromUtf8("Rechner nicht gefunden");
            default: return QString::fromUtf8("keine Verbindung zu OBS");
        }
    }

    // Wraps d as {"op":op,"d":d} in compact JSON. Callers run only while socket_ is set.
    void post(int op, const QJsonObject& d) {
        socket_->sendTextMessage(
            QString::fromUtf8(QJsonDocument(QJsonObject{{"op", op}, {"d", d}}).toJson(QJsonDocument::Compact)));
    }

    // done_ is moved out and cleared before the call, so a callback that sends again keeps its new
    // done_.
    void finish(const QString& error) {
        Done done = std::move(done_);
        done_ = {};
        if (done) done(error);
    }

    // The connection is gone: the attempt under way fails with it, or, with
    // nothing under way, the hub hears that what OBS shows may be stale.
    void drop(const QString& error) {
        // Runs first so that identified_ and waiting_ are reset before the callback or the signal
        // can start a new send.
        close();
        if (done_) {
            finish(error);
        } else {
            emit connection_lost(error);
        }
    }

    // The socket's signals are cut from this before abort, so its own error or disconnected signal
    // cannot reach drop() again. deleteLater is used because close may run inside one of that
    // socket's handlers.
    void close() {
        identified_ = false;
        waiting_.clear();
        if (!socket_) return;
        QWebSocket* socket = socket_;
        socket_ = nullptr;
        socket->disconnect(this);
        socket->abort();
        socket->deleteLater();
    }

    const QString host_;
    const int port_;
    const QString password_, text_source_, programme_source_, image_source_;
    QWebSocket* socket_ = nullptr;
    bool identified_ = false;
    OutputChange change_;
    // Ids of the current change's requests that are still unanswered.
    std::set<QString> waiting_;
    // Keeps growing across reconnections, so ids are not reused within one driver.
    quint64 request_id_ = 0;
    // Empty when no attempt is under way; drop() uses this to choose between finish and
    // connection_lost.
    Done done_;
};

}  // namespace

// The port defaults to 4455, and only text_source is required. The first failing option, checked
// in the order port, host, password, text_source, programme_source, image_source, is the error
// returned.
DriverResult make_obs(const TargetSetup& setup) {
    const Options options(setup);
    const Result<QString> host = options.host();
    const Result<int> port = options.port(4455);
    const Result<QString> password = options.text("password");
    const Result<QString> text_source = options.required("text_source");
    const Result<QString> programme_source = options.text("programme_source");
    const Result<QString> image_source = options.text("image_source");
    if (!port) return fail(port.error());
    for (const auto* r : {&host, &password, &text_source, &programme_source, &image_source}) {
        if (!*r) return fail(r->error());
    }
    return std::unique_ptr<OutputDriver>(
        std::make_unique<Obs>(*host, *port, *password, *text_source, *programme_source, *image_source));
}

}  // namespace tarn::outputs
