#pragma once
#include "common/error_report.h"

#include <QApplication>

#include <exception>
#include <string>

namespace tarn {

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
