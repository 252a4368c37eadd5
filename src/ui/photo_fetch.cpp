#include "ui/photo_fetch.h"

#include "common/image_io.h"
#include "common/job.h"
#include "common/portrait.h"

#include <QCache>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include <atomic>
#include <deque>
#include <memory>

namespace tarn {

namespace {

// Filled and read on the GUI thread only. The rows and the manual-assignment
// cards show the same speakers, and a speaker load hands in the pictures of
// the photos it downloaded: whoever has a photo first spares the others the
// download.
QCache<QString, QImage>& photo_cache() {
    static QCache<QString, QImage> cache(256);
    return cache;
}

QString& photo_ca_file() {
    static QString ca_file;
    return ca_file;
}

// Downloads at once: a programme of thirty new speakers must not decode
// thirty photos side by side next to the detection.
constexpr int MAX_RUNNING_FETCHES = 4;

struct WaitingFetch {
    std::shared_ptr<std::atomic<bool>> gone;
    QString url;
    int timeout_ms;
    QPointer<QObject> guard;
    std::function<void(const QImage&)> done;
};

// Both GUI thread only.
int running_fetches = 0;
std::deque<WaitingFetch>& waiting_fetches() {
    static std::deque<WaitingFetch> waiting;
    return waiting;
}

void start_waiting_fetches() {
    auto& waiting = waiting_fetches();
    while (running_fetches < MAX_RUNNING_FETCHES && !waiting.empty()) {
        WaitingFetch next = std::move(waiting.front());
        waiting.pop_front();
        if (next.gone->load()) continue;
        ++running_fetches;
        auto finished = [] {
            --running_fetches;
            start_waiting_fetches();
        };
        // Delivered to the application, not to the context: the picture is
        // kept for the others even when its asker has gone.
        start_job<cv::Mat>(
            QCoreApplication::instance(), "photo fetch",
            [url = next.url.toStdString(), timeout_ms = next.timeout_ms, ca_file = photo_ca_file().toStdString(),
             gone = next.gone](const JobControl&) {
                const HttpResponse response =
                    download_portrait(url, timeout_ms, ca_file, [gone] { return gone->load(); });
                return response.ok() ? portrait_picture(decode_image(response.body)) : cv::Mat();
            },
            [url = next.url, guard = next.guard, done = std::move(next.done), finished](cv::Mat picture) {
                finished();
                if (picture.empty()) return;
                const QImage image = rgb_image(picture);
                photo_cache().insert(url, new QImage(image));
                if (guard) done(image);
            },
            [finished](const QString&) { finished(); })
            .detach();
    }
}

}  // namespace

QImage rgb_image(const cv::Mat& rgb) {
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888).copy();
}

void set_photo_ca_file(const QString& ca_file) { photo_ca_file() = ca_file; }

void keep_photo(const QString& url, const QImage& picture) { photo_cache().insert(url, new QImage(picture)); }

QPixmap round_photo(const QImage& rgb, int size) {
    const int s = std::min(rgb.width(), rgb.height());
    const QImage square = rgb.copy((rgb.width() - s) / 2, (rgb.height() - s) / 2, s, s)
                              .scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QBrush(square));
    p.drawRoundedRect(QRectF(0, 0, size, size), size / 2.0, size / 2.0);
    return out;
}

std::optional<QImage> cached_photo(const QString& url) {
    if (const QImage* image = photo_cache().object(url)) return *image;
    return std::nullopt;
}

void fetch_photo(const QString& url, int timeout_ms, QObject* context, std::function<void(const QImage&)> done) {
    if (auto image = cached_photo(url)) {
        // Queued all the same: done() never runs inside this call.
        QMetaObject::invokeMethod(
            context, [done = std::move(done), image = *image] { done(image); }, Qt::QueuedConnection);
        return;
    }
    // A photo nobody waits for any more frees its thread at once.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(context, &QObject::destroyed, [gone] { gone->store(true); });
    waiting_fetches().push_back({gone, url, timeout_ms, QPointer<QObject>(context), std::move(done)});
    start_waiting_fetches();
}

}  // namespace tarn
