#pragma once
#include <QLabel>
#include <QPushButton>
#include <QWidget>

namespace tarn {

// A slim blue bar under the header announcing a newer version.
class UpdateBanner : public QWidget {
    Q_OBJECT
public:
    explicit UpdateBanner(QWidget* parent = nullptr);
    void show_update(const QString& version);

    QLabel* label() const { return label_; }
    QPushButton* install_button() const { return install_; }
    QPushButton* close_button() const { return close_; }

signals:
    void install_clicked();

private:
    QLabel* label_;
    QPushButton* install_;
    QPushButton* close_;
};

}  // namespace tarn
