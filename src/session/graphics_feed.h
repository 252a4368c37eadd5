#pragma once
// The current speaker for live graphics (a lower third): a small HTTP server
// on the loopback address and, for graphics programs that read a text file,
// a file that holds the name. Off until started.
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QThread;

namespace tarn {

struct FeedState;
struct FeedServer;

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

// Answers on http://127.0.0.1:PORT:
//   GET /speaker  the current speaker as JSON (feed_json)
//   GET /events   server-sent events: the current speaker at once, then one
//                 event per change (changes faster than a client reads are
//                 merged into the newest), a comment every few seconds so a
//                 gone client is noticed
// Any other method is 405, any other path 404; every answer is JSON or the
// event stream, never markup, and not to be cached. Pages from any origin may
// read it (a browser source in a graphics program is a local page): it only
// says what the stream shows anyway.
// Created, started, fed and stopped on one thread (the GUI thread).
class GraphicsFeed {
public:
    GraphicsFeed();
    ~GraphicsFeed();
    GraphicsFeed(const GraphicsFeed&) = delete;
    GraphicsFeed& operator=(const GraphicsFeed&) = delete;

    // Listens on the port (0: any free one, for tests); with a file path,
    // writes the current name there now and on every change. Returns at once
    // with the reason when the port cannot be had (taken, not permitted) or
    // the feed runs already; empty when it listens (a file that cannot be
    // written does not stop the server: see file_error()).
    QString start(int port, const QString& file_path = {});
    // Ends every open stream and the server; the file is emptied, a feed that
    // is gone names nobody. Waits a moment at most: a server thread still
    // finishing a request is handed over and ends by itself. The speaker is
    // kept for a later start.
    void stop();

    bool running() const { return thread_ != nullptr; }
    int port() const { return port_; }

    // The reason when the file could not be written, empty when written or
    // when there is no file; the server's state changes either way.
    QString set_speaker(const std::optional<FeedSpeaker>& speaker);
    std::optional<FeedSpeaker> speaker() const { return speaker_; }
    // Why the last write of the file failed; empty after a good one.
    QString file_error() const { return file_error_; }

    // At most this many event streams at once; a further one is refused (503).
    static constexpr int MAX_STREAMS = 12;
    // The comment interval that notices a client that went away.
    static constexpr int HEARTBEAT_MS = 15000;

private:
    QString write_file(const std::optional<FeedSpeaker>& speaker);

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
