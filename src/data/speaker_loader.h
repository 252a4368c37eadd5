#pragma once
#include "bubble_client.h"
#include "face_engine.h"

#include <QString>
#include <QThread>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace tarn {

// One load: the stage's current programme item, its speakers, their
// encodings and a new face engine. The engine is valid once done() arrived.
class SpeakerLoader : public QThread {
    Q_OBJECT
public:
    // The two engine settings are taken from the configuration when the
    // loader is made, so the thread never reads the shared record.
    SpeakerLoader(std::shared_ptr<const BubbleClient> bubble, std::string stage_id,
                  double confidence_threshold = DEFAULT_CONFIDENCE_THRESHOLD,
                  double cooldown_seconds = DEFAULT_COOLDOWN_SECONDS, QObject* parent = nullptr);
    ~SpeakerLoader() override;

    const std::string stage_id;
    std::shared_ptr<FaceEngine> engine() const;
    // The loaded programme's record, fetched after the speakers; null when
    // it could not be had. Valid once done() arrived.
    Json program() const;

    EncodingOptions encoding_options;  // set before start()

signals:
    void done(const std::vector<tarn::SpeakerRecord>& speakers, int encoded, const QString& program_id);
    void failed(const QString& error);

protected:
    void run() override;

private:
    std::shared_ptr<const BubbleClient> bubble_;
    double confidence_threshold_;
    double cooldown_seconds_;
    mutable std::mutex mutex_;
    std::shared_ptr<FaceEngine> engine_;
    Json program_;
};

// Asks at a fixed interval which programme item runs on the stage and says
// when it changed, or that none runs.
class ProgramPoller : public QThread {
    Q_OBJECT
public:
    ProgramPoller(std::shared_ptr<const BubbleClient> bubble, std::string stage_id, int interval_ms = 10000,
                  QObject* parent = nullptr);
    ~ProgramPoller() override;

    const std::string stage_id;
    const double interval;  // seconds

    void set_current(const std::string& program_id);
    std::string current() const;
    bool is_running() const;
    // Ends the wait at once; a question under way is finished first.
    void request_stop();
    // Ends the wait at once and waits up to 3000 ms for the thread.
    void stop();

signals:
    void program_changed(const QString& program_id);
    void no_program();
    // The current item runs again after polls that found none (or failed):
    // what no_program took off the display may come back.
    void program_resumed(const QString& program_id);

protected:
    void run() override;

private:
    std::shared_ptr<const BubbleClient> bubble_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;
    bool stop_requested_ = false;
    std::string current_;
};

}  // namespace tarn

Q_DECLARE_METATYPE(std::vector<tarn::SpeakerRecord>)
