#pragma once
// The current speaker for live graphics (a lower third): a small HTTP server
// on the loopback address and, for graphics programs that read a text file,
// a file that holds the name. Off until started.
#include "common/result.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

class QThread;

namespace tarn {

class AppConfig;
struct FeedState;
class FeedServer;

struct FeedSpeaker {
    QString uid, name, photo_url, stage, program;
    QDateTime since;  // when the speaker was published
    bool operator==(const FeedSpeaker& o) const {
        return uid == o.uid && name == o.name && photo_url == o.photo_url && stage == o.stage && program == o.program &&
               since == o.since;
    }
};

// The feed's answer for a speaker: {"uid","name","since","photo_url","stage",
// "programme"}, `since` in ISO 8601 with the UTC offset; {} for nobody.
std::string feed_json(const std::optional<FeedSpeaker>& speaker);

// The further page origins of config.json's "graphics_feed_origins" (a list
// of texts; anything else in it is left out).
QStringList feed_origins(const AppConfig& config);

// Answers on http://127.0.0.1:PORT:
//   GET /speaker  the current speaker as JSON (feed_json)
//   GET /events   server-sent events: the current speaker at once, then one
//                 event per change (changes faster than a client reads are
//                 merged into the newest), a comment every few seconds so a
//                 gone client is noticed
// Any other method is 405, any other path 404; every answer is JSON or the
// event stream, never markup, and not to be cached.
// Only its own callers are answered (403 for the rest, before a stream is
// counted): the Host must be 127.0.0.1:PORT or localhost:PORT, so that a
// name that a web page rebinds to loopback reads nothing; an Origin must be
// `null` (a local page), http://localhost or http://127.0.0.1 on any port,
// or one of the configured ones; a request without Origin is refused when
// the browser marks it as another site's (an <img> or <script> of a page).
// A connection has REQUEST_DEADLINE_MS for each whole request, at most
// MAX_WAITING wait for a thread and the rest are refused at once.
// Created, started, fed and stopped on one thread (the GUI thread).
class GraphicsFeed {
public:
    GraphicsFeed();
    ~GraphicsFeed();
    GraphicsFeed(const GraphicsFeed&) = delete;
    GraphicsFeed& operator=(const GraphicsFeed&) = delete;

    // Listens on the port (0: any free one, for tests); with a file path,
    // writes the current name there now and on every change. Fails at once
    // when the port cannot be had (taken, not permitted) or the feed runs
    // already; a file that cannot be written does not stop the server (see
    // file_error()). `origins` are further page origins allowed to read it
    // ("https://host", or "https://host:*" for any port).
    Result<void> start(int port, const QString& file_path = {}, const QStringList& origins = {});
    // Ends every open stream and connection and the server, and waits for
    // their threads (no network wait: the connections are shut down
    // first); the file is emptied, a feed that is gone names nobody. The
    // speaker is kept for a later start.
    void stop();

    bool running() const { return thread_ != nullptr; }
    int port() const { return port_; }

    // Fails when the file could not be written; the server's state changes
    // either way.
    Result<void> set_speaker(const std::optional<FeedSpeaker>& speaker);
    std::optional<FeedSpeaker> speaker() const { return speaker_; }
    // Why the last write of the file failed; empty after a good one.
    QString file_error() const { return file_error_; }

    // At most this many event streams at once; a further one is refused (503).
    static constexpr int MAX_STREAMS = 12;
    // The comment interval that notices a client that went away.
    static constexpr int HEARTBEAT_MS = 15000;
    // The time a connection has to send one whole request.
    static constexpr int REQUEST_DEADLINE_MS = 2000;
    // Connections waiting for a thread beyond those served; more are refused.
    static constexpr int MAX_WAITING = 16;

private:
    Result<void> write_file(const std::optional<FeedSpeaker>& speaker);

    // Shared with the server's threads, which may outlive a stop by a moment.
    std::shared_ptr<FeedState> state_;
    std::shared_ptr<FeedServer> server_;
    std::unique_ptr<QThread> thread_;
    int port_ = 0;
    QString file_path_;
    QString file_error_;
    std::optional<FeedSpeaker> speaker_;
};

}  // namespace tarn
