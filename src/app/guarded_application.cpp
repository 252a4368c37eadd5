#include "app/guarded_application.h"

#include "common/error_report.h"

namespace tarn {

GuardedApplication::GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        report_escaped_error("event handler", &e);
    } catch (...) {
        report_escaped_error("event handler", nullptr);
    }
    return false;
}

}  // namespace tarn
