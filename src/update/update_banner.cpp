#include "update/update_banner.h"

#include "ui/theme.h"

#include <QHBoxLayout>

namespace tarn {

UpdateBanner::UpdateBanner(QWidget* parent) : QWidget(parent) {
    setObjectName("updateBanner");
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(38);
    setStyleSheet(QString("QWidget#updateBanner { background: %1; border-radius: 8px; }").arg(TARN_BLUE));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 8, 0);
    row->setSpacing(10);
    label_ = new QLabel(QString::fromUtf8("Update verfügbar"), this);
    label_->setStyleSheet("font-size: 12px; font-weight: 600; color: white; background: transparent;");
    install_ = new QPushButton("Jetzt installieren", this);
    install_->setCursor(Qt::PointingHandCursor);
    install_->setStyleSheet("QPushButton { font-size: 11px; font-weight: 600; color: white; "
                            "background: rgba(255,255,255,0.2); border: 1px solid rgba(255,255,255,0.5); "
                            "border-radius: 6px; padding: 4px 14px; }"
                            "QPushButton:hover { background: rgba(255,255,255,0.35); }");
    close_ = new QPushButton(QString::fromUtf8("\u2715"), this);
    close_->setCursor(Qt::PointingHandCursor);
    close_->setStyleSheet("QPushButton { font-size: 14px; color: rgba(255,255,255,0.7); background: transparent; "
                          "border: none; padding: 2px 6px; }");
    row->addWidget(label_);
    row->addStretch(1);
    row->addWidget(install_);
    row->addWidget(close_);
    connect(install_, &QPushButton::clicked, this, &UpdateBanner::install_clicked);
    connect(close_, &QPushButton::clicked, this, &QWidget::hide);
    hide();
}

void UpdateBanner::show_update(const QString& version) {
    label_->setText(QString::fromUtf8("Update verfügbar: v") + version);
    show();
}

}  // namespace tarn
