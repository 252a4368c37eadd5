/*
 * Helpers shared by the tests: a polling wait that keeps Qt's event loop running, a HOME redirect
 * undone on destruction, standard output capture through gtest, and whole-file reads and writes.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>

namespace tarn::test {

// done() is checked once more after the loop, so a condition met during the last wait still
// counts; with ms 0 it returns done() at once.
bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QTest::qWait(10);
    return done();
}

TempHome::TempHome() : old_home_(qgetenv("HOME")) { qputenv("HOME", dir_.path().toLocal8Bit()); }

TempHome::~TempHome() { qputenv("HOME", old_home_); }

// mkpath runs on every call, so the folder exists even if a test removed it.
QString TempHome::user_dir() const {
    const QString dir = QDir(dir_.path()).filePath(".tarn");
    QDir().mkpath(dir);
    return dir;
}

StdoutCapture::StdoutCapture() { testing::internal::CaptureStdout(); }

// Ends a capture that take() never ended.
StdoutCapture::~StdoutCapture() {
    if (active_) testing::internal::GetCapturedStdout();
}

std::string StdoutCapture::take() {
    active_ = false;
    return testing::internal::GetCapturedStdout();
}

// An unopenable file reads as an empty string, the same as an empty file.
std::string read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll().toStdString();
}

// If the file cannot be opened, nothing is written and no error is reported.
void write_file(const QString& path, const std::string& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

std::string samples_dir() { return TARN_MODELS_DIR "/demo"; }

}  // namespace tarn::test
