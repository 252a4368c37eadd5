#include "app/guarded_application.h"

#include "common/error_report.h"

namespace tarn {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    bool handled = false;
    // The handler is abandoned; the application runs on.
    (void)run_guarded("event handler", [&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

}  // namespace tarn
