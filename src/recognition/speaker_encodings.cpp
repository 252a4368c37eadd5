#include "recognition/speaker_encodings.h"

#include "recognition/face_engine.h"

#include "common/console.h"
#include "common/file_io.h"
#include "common/http.h"
#include "common/image_io.h"
#include "common/parallel.h"
#include "common/paths.h"
#include "common/portrait.h"
#include "recognition/encodings_file.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

namespace tarn {

namespace {

// About 60,000 descriptors: hundreds of speakers with many photos each.
constexpr qint64 MAX_CACHE_BYTES = 64 << 20;

// Photos are searched for faces at most this large; faces on portraits are
// large, and a 4000x3000 photo would cost seconds at full size.
constexpr int DETECT_MAX_SIDE = 1200;
// Small photos are searched at twice their size so small faces are found.
constexpr int DETECT_UPSAMPLE_BELOW = 500;

// A file name that no key can steer out of the cache folder: only letters,
// digits, "_" and "-" stay, everything else is percent-encoded; very long
// keys are named by their hash.
QString cache_file_name(const std::string& key) {
    QString encoded;
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '_' || c == '-') encoded += QChar(c);
        else encoded += QString("%%1").arg(c, 2, 16, QChar('0')).toUpper();
    }
    if (encoded.size() > 150) {
        encoded = "~" + QCryptographicHash::hash(QByteArray::fromStdString(key), QCryptographicHash::Sha256).toHex();
    }
    return "event_" + encoded + ".cache";
}

}  // namespace

QString encodings_cache_path(const std::string& event_id) {
    return QDir(face_cache_dir()).filePath(cache_file_name(event_id));
}

void save_encodings(const std::string& event_id, const std::vector<SpeakerEncoding>& speakers) {
    if (!make_private_dir(user_dir()) || !make_private_dir(face_cache_dir())) {
        throw std::runtime_error("cannot create " + face_cache_dir().toStdString());
    }
    write_file_atomically(encodings_cache_path(event_id), encode_encodings_file(speakers).toStdString());
    console_line("  Saved " + std::to_string(speakers.size()) + " speaker encodings to cache.");
}

std::optional<std::vector<SpeakerEncoding>> load_encodings(const std::string& event_id) {
    const QString path = encodings_cache_path(event_id);
    if (!QFileInfo::exists(path)) return std::nullopt;
    // A cache is only a cache: a file that cannot be read, is damaged or is
    // far larger than any programme's descriptors is rebuilt, never a reason
    // to refuse the programme item.
    QFile file(path);
    QByteArray bytes;
    const bool readable = QFileInfo(path).size() <= MAX_CACHE_BYTES && file.open(QIODevice::ReadOnly);
    if (readable) bytes = file.readAll();
    const auto speakers = readable ? decode_encodings_file(bytes) : std::nullopt;
    if (!speakers) {
        console_line("  Cache file " + QFileInfo(path).fileName().toStdString() + " is damaged \u2014 ignoring it.");
        return std::nullopt;
    }
    console_line("  Loaded " + std::to_string(speakers->size()) + " speakers from cache.");
    return speakers;
}

std::vector<Descriptor> photo_descriptors(FaceModels& models, const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const int longer = std::max(rgb.cols, rgb.rows);
    double scale = 1.0;
    if (longer > DETECT_MAX_SIDE) scale = static_cast<double>(DETECT_MAX_SIDE) / longer;
    else if (longer < DETECT_UPSAMPLE_BELOW) scale = 2.0;
    std::vector<FaceRect> rects;
    if (scale == 1.0) {
        rects = models.detect(rgb);
    } else {
        cv::Mat search;
        cv::resize(rgb, search, cv::Size(), scale, scale, scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
        for (const auto& r : models.detect(search)) {
            rects.push_back({std::lround(r.left / scale), std::lround(r.top / scale), std::lround(r.right / scale),
                             std::lround(r.bottom / scale)});
        }
    }
    std::vector<FaceShape> shapes;
    for (const auto& r : rects) shapes.push_back(models.shape(rgb, r));
    return models.describe(rgb, shapes);
}

std::vector<SpeakerEncoding> build_speaker_encodings(const std::vector<SpeakerRecord>& speakers,
                                                     const std::string& program_id, const EncodingOptions& options) {
    std::set<std::string> fresh_uids;
    for (const auto& record : speakers) {
        const auto uid = record.is_object() ? record.find("uid") : record.end();
        if (!record.is_object() || uid == record.end() || !uid->is_string()) {
            throw std::runtime_error("speaker record without uid");
        }
        fresh_uids.insert(uid->get<std::string>());
    }

    if (auto cached = load_encodings(program_id); cached && !cached->empty()) {
        std::set<std::string> cached_uids;
        for (const auto& s : *cached) cached_uids.insert(s.bubble_uid);
        if (cached_uids == fresh_uids) return *cached;
        console_line("  Cache UIDs don't match fresh data \u2014 rebuilding encodings...");
    }

    const std::size_t total = speakers.size();
    console_line("");
    console_line("  Building face encodings for " + std::to_string(total) + " speakers...");
    console_line("");

    std::shared_ptr<const FaceModels> shared;
    const bool any_photo = std::any_of(speakers.begin(), speakers.end(),
                                       [](const SpeakerRecord& r) { return !text_field(r, "photo_url").empty(); });
    if (any_photo) {
        std::string error;
        shared = FaceModels::shared(&error);
        if (!shared) throw std::runtime_error("face models unavailable: " + error);
    }

    // The results in the order the downloads finish; a photo is decoded and
    // described as soon as it has arrived, so that no more than the photos
    // under way are held in memory at once.
    using Outcome = std::variant<std::monostate, std::vector<Descriptor>, std::string>;
    struct Result {
        std::string uid, name;
        bool downloaded = false;
        Outcome outcome;
    };
    std::vector<Result> results;
    results.reserve(total);
    struct Arrived {
        std::size_t position;
        std::string url;
        std::string bytes;
    };
    std::mutex mutex;  // results, the queue and the pictures
    std::condition_variable arrived_cv;
    std::condition_variable taken_cv;
    std::deque<Arrived> queue;
    bool downloads_done = false;
    auto cancelled = [&options] { return options.cancelled && options.cancelled(); };

    const std::size_t describers =
        options.threads > 0 ? static_cast<std::size_t>(options.threads)
                            : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    // Photos that wait for a describer: downloads faster than the
    // describers wait with theirs rather than pile up whole bodies.
    const std::size_t max_queued = describers;
    auto describe = [&] {
        // Each thread works with its own copy of the models.
        std::unique_ptr<FaceModels> models;
        for (;;) {
            Arrived next;
            {
                std::unique_lock<std::mutex> lock(mutex);
                arrived_cv.wait(lock, [&] { return !queue.empty() || downloads_done; });
                // A load let go of describes no further photo.
                if (queue.empty() || cancelled()) return;
                next = std::move(queue.front());
                queue.pop_front();
            }
            taken_cv.notify_one();
            Outcome outcome;
            cv::Mat picture;
            try {
                cv::Mat image = decode_image(next.bytes);
                std::string().swap(next.bytes);
                if (image.empty()) {
                    outcome = std::string("not an image");
                } else {
                    if (options.pictures) picture = portrait_picture(image);
                    if (!models) models = shared->clone();
                    outcome = photo_descriptors(*models, image);
                }
            } catch (const std::exception& e) {
                outcome = std::string(e.what());
            }
            std::lock_guard<std::mutex> lock(mutex);
            results[next.position].outcome = std::move(outcome);
            if (!picture.empty()) (*options.pictures)[next.url] = picture;
        }
    };
    {
        std::vector<std::thread> describing;
        for (std::size_t t = 0; t < describers; ++t) describing.emplace_back(describe);
        // The describers end once the downloads are over, also when one throws.
        struct Finish {
            std::mutex& mutex;
            std::condition_variable& cv;
            bool& done;
            std::vector<std::thread>& threads;
            ~Finish() {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    done = true;
                }
                cv.notify_all();
                for (auto& t : threads) t.join();
            }
        } finish{mutex, arrived_cv, downloads_done, describing};

        parallel_for(total, 8, [&](std::size_t n) {
            const auto& record = speakers[n];
            Result result{record["uid"].get<std::string>(), "Speaker " + std::to_string(n + 1), false, {}};
            if (auto it = record.find("name"); it != record.end() && it->is_string()) result.name = it->get<std::string>();
            const std::string url = text_field(record, "photo_url");
            std::string bytes;
            if (!url.empty()) {
                HttpResponse response =
                    download_portrait(url, options.download_timeout_ms, options.ca_file, options.cancelled);
                if (response.ok()) {
                    result.downloaded = true;
                    bytes = std::move(response.body);
                } else {
                    console_line("  Download error (" + result.name + "): " + response.error);
                }
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (result.downloaded) {
                // The cancel is a question, not a signal: asked now and then.
                while (queue.size() >= max_queued && !cancelled())
                    taken_cv.wait_for(lock, std::chrono::milliseconds(50));
                if (queue.size() >= max_queued) result.downloaded = false;
            }
            results.push_back(std::move(result));  // completion order
            if (results.back().downloaded) {
                queue.push_back({results.size() - 1, url, std::move(bytes)});
                arrived_cv.notify_one();
            }
        });
    }

    std::vector<SpeakerEncoding> built;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // Not described: the load was let go of before its turn.
        if (!results[i].downloaded || std::holds_alternative<std::monostate>(results[i].outcome)) continue;
        console_text("  [" + std::to_string(i + 1) + "/" + std::to_string(results.size()) +
                     "] Encoding: " + results[i].name + "... ");
        if (const auto* failure = std::get_if<std::string>(&results[i].outcome)) {
            console_line("Error: " + *failure);
        } else if (const auto* found = std::get_if<std::vector<Descriptor>>(&results[i].outcome);
                   found && !found->empty()) {
            built.push_back({results[i].uid, results[i].name, program_id, *found});
            console_line("OK");
        } else {
            console_line("no face detected");
        }
    }
    console_line("");
    console_line("  Encoded " + std::to_string(built.size()) + "/" + std::to_string(total) + " speakers");
    // A load let go of meanwhile is missing photos: no cache for it.
    if (cancelled()) return built;
    // A full disk or a read-only folder costs the next load its head start,
    // not this load its speakers.
    try {
        save_encodings(program_id, built);
    } catch (const std::exception& e) {
        console_line(std::string("  Cache not saved: ") + e.what());
    }
    return built;
}

}  // namespace tarn
