#pragma once
// Acts on the modal dialogs a window opens, from inside their own event loop:
// a modal exec() started by a timer never returns to the test's own waits.
#include <QApplication>
#include <QDialog>
#include <QObject>
#include <QTimer>

#include <functional>
#include <utility>

namespace tarn::test {

class ModalDriver : public QObject {
public:
    explicit ModalDriver(std::function<void(QDialog*)> act) : act_(std::move(act)) {
        connect(&timer_, &QTimer::timeout, this, [this] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) act_(dialog);
        });
        timer_.start(10);
    }

    // An operator who closes every dialog unanswered.
    static void reject(QDialog* dialog) { dialog->reject(); }

private:
    std::function<void(QDialog*)> act_;
    QTimer timer_;
};

}  // namespace tarn::test
