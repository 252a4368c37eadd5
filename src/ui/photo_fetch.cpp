#include "photo_fetch.h"

#include "error_report.h"
#include "http.h"
#include "image_io.h"
#include "thread_retire.h"

#include <QCache>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QThread>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <deque>
#include <memory>

namespace tarn {

namespace {

// Filled and read on the GUI thread only. The rows and the manual-assignment
// cards show the same speakers: whoever fetched a photo first spares the
// others the download.
QCache<QString, QImage>& photo_cache() {
    static QCache<QString, QImage> cache(64);
    return cache;
}

// The centred square of a BGR photo as an RGB image of at most side x side.
QImage square_rgb(const cv::Mat& bgr, int side) {
    const int s = std::min(bgr.cols, bgr.rows);
    const cv::Mat square = bgr(cv::Rect((bgr.cols - s) / 2, (bgr.rows - s) / 2, s, s));
    cv::Mat small = square;
    if (s > side) cv::resize(square, small, {side, side}, 0, 0, cv::INTER_AREA);
    cv::Mat rgb;
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    return QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888).copy();
}

// Downloads at once: a programme of thirty new speakers must not decode
// thirty photos side by side next to the detection.
constexpr int MAX_RUNNING_FETCHES = 4;

struct WaitingFetch {
    std::shared_ptr<std::atomic<bool>> gone;
    std::function<void()> task;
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
        // One short thread per photo, retired at once: a hanging photo server
        // never holds up the end of the program, as a thread pool would.
        std::unique_ptr<QThread> thread(
            QThread::create([task = std::move(next.task)] { run_guarded("photo fetch", task); }));
        QObject::connect(thread.get(), &QThread::finished, QCoreApplication::instance(), [] {
            --running_fetches;
            start_waiting_fetches();
        });
        ++running_fetches;
        thread->start();
        retire_thread(std::move(thread));
    }
}

}  // namespace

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
    QPointer<QObject> guard(context);
    // A photo nobody waits for any more frees its thread at once.
    auto gone = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(context, &QObject::destroyed, [gone] { gone->store(true); });
    auto task = [url, timeout_ms, guard, gone, done = std::move(done)] {
        if (gone->load()) return;
        HttpRequest request;
        request.url = url.toStdString();
        request.timeout_ms = timeout_ms;
        request.follow_redirects = true;
        request.max_body_bytes = 32u << 20;
        request.cancelled = [gone] { return gone->load(); };
        const HttpResponse response = http_request(request);
        if (!response.ok()) return;
        const cv::Mat bgr = decode_image(response.body);
        if (bgr.empty()) return;
        const QImage image = square_rgb(bgr, FETCHED_PHOTO_SIDE);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [url, guard, done, image] {
                photo_cache().insert(url, new QImage(image));
                if (guard) done(image);
            },
            Qt::QueuedConnection);
    };
    waiting_fetches().push_back({gone, std::move(task)});
    start_waiting_fetches();
}

}  // namespace tarn
