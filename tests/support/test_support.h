#pragma once
#include <QTemporaryDir>

#include <functional>
#include <string>

namespace tarn::test {

// Points HOME at a fresh temporary folder for the test's lifetime, so the
// per-user folder of the code under test is private to the test.
class TempHome {
public:
    TempHome();
    ~TempHome();
    QString path() const { return dir_.path(); }
    QString user_dir() const;  // HOME/.tarn, created

private:
    QTemporaryDir dir_;
    QByteArray old_home_;
};

// Captures what the code under test writes to standard output.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string take();  // ends the capture and returns the text

private:
    bool active_ = true;
};

std::string read_file(const QString& path);
void write_file(const QString& path, const std::string& bytes);

// Runs the event loop until done() holds or the time is up; returns done().
bool wait_until(const std::function<bool()>& done, int ms = 15000);

// The folder of the pinned sample photos fetched by 'make deps'.
std::string samples_dir();

}  // namespace tarn::test
