#pragma once
#include <QApplication>

#include <exception>
#include <string>

namespace tarn {

// Writes an error that escaped a handler to standard error, with its kind,
// message and call trace.
void report_escaped_error(const char* where, const std::exception* error);

// The process-wide guard: an exception that escapes an event handler, a slot
// or a timer callback is reported and that handler abandoned; the
// application runs on.
class GuardedApplication : public QApplication {
    Q_OBJECT
public:
    GuardedApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace tarn
