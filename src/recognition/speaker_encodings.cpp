#include "face_engine.h"

#include "console.h"
#include "encodings_file.h"
#include "file_io.h"
#include "http.h"
#include "image_io.h"
#include "parallel.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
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
    if (!QDir().mkpath(face_cache_dir())) {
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

std::vector<SpeakerEncoding> build_speaker_encodings(const std::vector<SpeakerRecord>& speakers_data,
                                                     const std::string& event_id, const EncodingOptions& options) {
    std::set<std::string> fresh_uids;
    for (const auto& record : speakers_data) {
        const auto uid = record.is_object() ? record.find("uid") : record.end();
        if (!record.is_object() || uid == record.end() || !uid->is_string()) {
            throw std::runtime_error("speaker record without uid");
        }
        fresh_uids.insert(uid->get<std::string>());
    }

    if (auto cached = load_encodings(event_id); cached && !cached->empty()) {
        std::set<std::string> cached_uids;
        for (const auto& s : *cached) cached_uids.insert(s.bubble_uid);
        if (cached_uids == fresh_uids) return *cached;
        console_line("  Cache UIDs don't match fresh data \u2014 rebuilding encodings...");
    }

    const std::size_t total = speakers_data.size();
    console_line("");
    console_line("  Building face encodings for " + std::to_string(total) + " speakers...");
    console_line("");

    struct Download {
        std::string uid, name;
        std::optional<std::string> data;
    };
    std::vector<Download> results;
    std::mutex results_mutex;
    parallel_for(total, 8, [&](std::size_t n) {
        const auto& record = speakers_data[n];
        Download task{record["uid"].get<std::string>(), "Speaker " + std::to_string(n + 1), std::nullopt};
        if (auto it = record.find("name"); it != record.end() && it->is_string()) task.name = it->get<std::string>();
        const std::string url = text_field(record, "photo_url");
        if (!url.empty()) {
            HttpRequest request;
            request.url = url;
            request.follow_redirects = true;
            request.timeout_ms = options.download_timeout_ms;
            request.ca_file = options.ca_file;
            HttpResponse response = http_request(request);
            if (response.ok()) {
                task.data = std::move(response.body);
            } else {
                console_line("  Download error (" + task.name + "): " + response.error);
            }
        }
        std::lock_guard<std::mutex> lock(results_mutex);
        results.push_back(std::move(task));  // completion order
    });

    // Descriptors on every core, each thread with its own models; the
    // console lines follow afterwards in result order.
    using Outcome = std::variant<std::monostate, std::vector<Descriptor>, std::string>;
    std::vector<Outcome> outcomes(results.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].data) pending.push_back(i);
    if (!pending.empty()) {
        std::string error;
        auto shared = FaceModels::shared(&error);
        if (!shared) throw std::runtime_error("face models unavailable: " + error);
        const std::size_t threads =
            options.threads > 0 ? static_cast<std::size_t>(options.threads)
                                : std::max<std::size_t>(1, std::thread::hardware_concurrency());
        // Each thread works with its own copy of the models and takes photos
        // until none are left.
        std::atomic<std::size_t> next{0};
        parallel_for(std::min(threads, pending.size()), threads, [&](std::size_t) {
            const std::unique_ptr<FaceModels> models = shared->clone();
            for (std::size_t k; (k = next++) < pending.size();) {
                const std::size_t i = pending[k];
                try {
                    const cv::Mat image = decode_image(*results[i].data);
                    if (image.empty()) {
                        outcomes[i] = std::string("not an image");
                    } else {
                        outcomes[i] = photo_descriptors(*models, image);
                    }
                } catch (const std::exception& e) {
                    outcomes[i] = std::string(e.what());
                }
            }
        });
    }

    std::vector<SpeakerEncoding> built;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].data) continue;
        console_text("  [" + std::to_string(i + 1) + "/" + std::to_string(results.size()) +
                     "] Encoding: " + results[i].name + "... ");
        if (const auto* error = std::get_if<std::string>(&outcomes[i])) {
            console_line("Error: " + *error);
        } else if (const auto* found = std::get_if<std::vector<Descriptor>>(&outcomes[i]); found && !found->empty()) {
            built.push_back({results[i].uid, results[i].name, event_id, *found});
            console_line("OK");
        } else {
            console_line("no face detected");
        }
    }
    console_line("");
    console_line("  Encoded " + std::to_string(built.size()) + "/" + std::to_string(total) + " speakers");
    // A full disk or a read-only folder costs the next load its head start,
    // not this load its speakers.
    try {
        save_encodings(event_id, built);
    } catch (const std::exception& e) {
        console_line(std::string("  Cache not saved: ") + e.what());
    }
    return built;
}

}  // namespace tarn
