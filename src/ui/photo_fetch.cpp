#include "photo_fetch.h"

#include "error_report.h"
#include "http.h"
#include "image_io.h"

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QCoreApplication>
#include <QThreadPool>

#include <opencv2/imgproc.hpp>

namespace tarn {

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

void fetch_photo(const QString& url, int timeout_ms, QObject* context, std::function<void(const QImage&)> done) {
    QPointer<QObject> guard(context);
    // The global pool is waited for when the application ends.
    auto task = [url, timeout_ms, guard, done = std::move(done)] {
        HttpRequest request;
        request.url = url.toStdString();
        request.timeout_ms = timeout_ms;
        request.follow_redirects = true;
        request.max_body_bytes = 32u << 20;
        const HttpResponse response = http_request(request);
        if (!response.ok()) return;
        const cv::Mat bgr = decode_image(response.body);
        if (bgr.empty()) return;
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        const QImage image = QImage(rgb.data, rgb.cols, rgb.rows, static_cast<int>(rgb.step), QImage::Format_RGB888).copy();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [guard, done, image] {
                if (guard) done(image);
            },
            Qt::QueuedConnection);
    };
    // An exception must not reach the pool, which ends the process on one.
    QThreadPool::globalInstance()->start([task = std::move(task)] { run_guarded("photo fetch", task); });
}

}  // namespace tarn
