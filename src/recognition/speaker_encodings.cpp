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
#include <map>
#include <mutex>
#include <optional>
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

Result<void> save_encodings(const std::string& event_id, const std::vector<SpeakerEncoding>& speakers) {
    if (!make_private_dir(user_dir()) || !make_private_dir(face_cache_dir())) {
        return fail("cannot create " + face_cache_dir().toStdString());
    }
    const Result<void> written =
        write_file_atomically(encodings_cache_path(event_id), encode_encodings_file(speakers).toStdString());
    if (!written) return written;
    console_line("  Saved " + std::to_string(speakers.size()) + " speaker encodings to cache.");
    return {};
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

namespace {

// One speaker's photo on its way through a load.
struct SpeakerPhoto {
    std::string uid, name;
    bool downloaded = false;
    // Nothing until described (a load let go of describes no further photo);
    // then the descriptors of its faces, or why there are none.
    std::variant<std::monostate, std::vector<Descriptor>, std::string> outcome;
};

// The photos of one load in the order their downloads finish, and the
// downloaded bodies between their download and their description: a photo
// is described as soon as it has arrived, and downloads faster than the
// describers wait with theirs (at most `capacity` bodies wait) rather than
// pile up whole bodies.
class PhotoQueue {
public:
    struct Arrived {
        std::size_t position = 0;
        std::string url;
        std::string bytes;
    };

    PhotoQueue(std::size_t capacity, std::function<bool()> cancelled, std::map<std::string, cv::Mat>* pictures)
        : capacity_(capacity), cancelled_(std::move(cancelled)), pictures_(pictures) {}

    // A download's end: the photo, and its body when it came.
    void put(SpeakerPhoto photo, std::string url, std::string bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (photo.downloaded) {
            // The cancel is a question, not a signal: asked now and then.
            while (queue_.size() >= capacity_ && !cancelled_()) taken_.wait_for(lock, std::chrono::milliseconds(50));
            if (queue_.size() >= capacity_) photo.downloaded = false;
        }
        photos_.push_back(std::move(photo));
        if (photos_.back().downloaded) {
            queue_.push_back({photos_.size() - 1, std::move(url), std::move(bytes)});
            arrived_.notify_one();
        }
    }

    // The next body to describe; nothing once the downloads are over and
    // every body is taken, or the load was let go of.
    std::optional<Arrived> take() {
        Arrived next;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            arrived_.wait(lock, [&] { return !queue_.empty() || downloads_over_; });
            if (queue_.empty() || cancelled_()) return std::nullopt;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        taken_.notify_one();
        return next;
    }

    void described(const Arrived& photo, decltype(SpeakerPhoto::outcome) outcome, const cv::Mat& picture) {
        std::lock_guard<std::mutex> lock(mutex_);
        photos_[photo.position].outcome = std::move(outcome);
        if (pictures_ && !picture.empty()) (*pictures_)[photo.url] = picture;
    }

    void downloads_over() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            downloads_over_ = true;
        }
        arrived_.notify_all();
    }

    // Once every download and description has ended.
    const std::vector<SpeakerPhoto>& photos() const { return photos_; }
    bool keeps_pictures() const { return pictures_ != nullptr; }

private:
    const std::size_t capacity_;
    const std::function<bool()> cancelled_;
    std::map<std::string, cv::Mat>* const pictures_;
    std::mutex mutex_;  // everything below
    std::condition_variable arrived_;
    std::condition_variable taken_;
    std::vector<SpeakerPhoto> photos_;
    std::deque<Arrived> queue_;
    bool downloads_over_ = false;
};

// The speakers' uids; a record without one cannot be published, so the
// load fails.
std::set<std::string> speaker_uids(const std::vector<SpeakerRecord>& speakers) {
    std::set<std::string> uids;
    for (const auto& record : speakers) {
        const auto uid = record.is_object() ? record.find("uid") : record.end();
        if (!record.is_object() || uid == record.end() || !uid->is_string()) {
            throw std::runtime_error("speaker record without uid");
        }
        uids.insert(uid->get<std::string>());
    }
    return uids;
}

// The n-th speaker's photo, downloaded when it has one, and its body.
std::pair<SpeakerPhoto, std::string> download_photo(const SpeakerRecord& record, std::size_t n,
                                                    const EncodingOptions& options) {
    SpeakerPhoto photo{record["uid"].get<std::string>(), "Speaker " + std::to_string(n + 1), false, {}};
    if (auto it = record.find("name"); it != record.end() && it->is_string()) photo.name = it->get<std::string>();
    const std::string url = text_field(record, "photo_url");
    std::string bytes;
    if (!url.empty()) {
        HttpResponse response = download_portrait(url, options.download_timeout_ms, options.ca_file, options.cancelled);
        if (response.ok()) {
            photo.downloaded = true;
            bytes = std::move(response.body);
        } else {
            console_line("  Download error (" + photo.name + "): " + response.error);
        }
    }
    return {std::move(photo), std::move(bytes)};
}

// Describes the photos the queue hands out until it hands out no more, with
// a copy of the models of its own for this thread.
void describe_photos(PhotoQueue& queue, const std::shared_ptr<const FaceModels>& shared) {
    std::unique_ptr<FaceModels> models;
    while (auto next = queue.take()) {
        decltype(SpeakerPhoto::outcome) outcome;
        cv::Mat picture;
        try {
            cv::Mat image = decode_image(next->bytes);
            std::string().swap(next->bytes);
            if (image.empty()) {
                outcome = std::string("not an image");
            } else {
                if (queue.keeps_pictures()) picture = portrait_picture(image);
                if (!models) models = shared->clone();
                outcome = photo_descriptors(*models, image);
            }
        } catch (const std::exception& e) {
            // One photo that breaks the decoder or the models costs its
            // speaker, not the load.
            outcome = std::string(e.what());
        }
        queue.described(*next, std::move(outcome), picture);
    }
}

// One console line per described photo and the count; the encodings of the
// speakers whose photo showed a face.
std::vector<SpeakerEncoding> report_photos(const std::vector<SpeakerPhoto>& photos, const std::string& program_id,
                                           std::size_t total) {
    std::vector<SpeakerEncoding> built;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        // Not described: the load was let go of before its turn.
        if (!photos[i].downloaded || std::holds_alternative<std::monostate>(photos[i].outcome)) continue;
        console_text("  [" + std::to_string(i + 1) + "/" + std::to_string(photos.size()) +
                     "] Encoding: " + photos[i].name + "... ");
        if (const auto* failure = std::get_if<std::string>(&photos[i].outcome)) {
            console_line("Error: " + *failure);
        } else if (const auto* found = std::get_if<std::vector<Descriptor>>(&photos[i].outcome);
                   found && !found->empty()) {
            built.push_back({photos[i].uid, photos[i].name, program_id, *found});
            console_line("OK");
        } else {
            console_line("no face detected");
        }
    }
    console_line("");
    console_line("  Encoded " + std::to_string(built.size()) + "/" + std::to_string(total) + " speakers");
    return built;
}

}  // namespace

std::vector<SpeakerEncoding> build_speaker_encodings(const std::vector<SpeakerRecord>& speakers,
                                                     const std::string& program_id, const EncodingOptions& options) {
    const std::set<std::string> fresh_uids = speaker_uids(speakers);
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
        auto models = FaceModels::shared();
        if (!models) throw std::runtime_error("face models unavailable: " + models.error());
        shared = std::move(models).value();
    }

    const auto cancelled = [&options] { return options.cancelled && options.cancelled(); };
    const std::size_t describers = options.threads > 0 ? static_cast<std::size_t>(options.threads)
                                                       : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    PhotoQueue queue(describers, cancelled, options.pictures);
    {
        std::vector<std::thread> describing;
        for (std::size_t t = 0; t < describers; ++t) describing.emplace_back([&] { describe_photos(queue, shared); });
        // The describers end once the downloads are over, also when one throws.
        struct Finish {
            PhotoQueue& queue;
            std::vector<std::thread>& threads;
            ~Finish() {
                queue.downloads_over();
                for (auto& t : threads) t.join();
            }
        } finish{queue, describing};
        parallel_for(total, 8, [&](std::size_t n) {
            auto [photo, bytes] = download_photo(speakers[n], n, options);
            const std::string url = text_field(speakers[n], "photo_url");
            queue.put(std::move(photo), url, std::move(bytes));
        });
    }

    std::vector<SpeakerEncoding> built = report_photos(queue.photos(), program_id, total);
    // A load let go of meanwhile is missing photos: no cache for it.
    if (cancelled()) return built;
    // A full disk or a read-only folder costs the next load its head start,
    // not this load its speakers.
    if (const Result<void> saved = save_encodings(program_id, built); !saved) {
        console_line("  Cache not saved: " + saved.error());
    }
    return built;
}

}  // namespace tarn
