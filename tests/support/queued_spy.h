#pragma once
// Records a signal on the test's thread through a queued connection, the way
// the window receives a worker's signals. (QSignalSpy records on the
// emitting thread, which races with the test reading it.)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

#include <type_traits>

namespace tarn::test {

class QueuedSpy : public QObject {
public:
    template <typename Sender, typename... Args>
    QueuedSpy(const Sender* sender, void (Sender::*signal)(Args...)) {
        QObject::connect(
            sender, signal, this,
            [this](Args... args) { records_.append(QVariantList{QVariant::fromValue(std::decay_t<Args>(args))...}); },
            Qt::QueuedConnection);
    }

    int count() const { return static_cast<int>(records_.size()); }
    bool isEmpty() const { return records_.isEmpty(); }
    const QVariantList& operator[](int i) const { return records_[i]; }
    const QVariantList& last() const { return records_.last(); }

    // Runs the event loop until n signals arrived or the time is up.
    bool wait_for(int n, int ms = 15000) {
        QElapsedTimer t;
        t.start();
        while (count() < n && t.elapsed() < ms) QTest::qWait(10);
        return count() >= n;
    }

private:
    QList<QVariantList> records_;
};

}  // namespace tarn::test
