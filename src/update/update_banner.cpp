/*
 * A fixed-height bar that stays hidden until show_update puts the version into its label and shows
 * it. Its install button is forwarded as the install_clicked signal, while its close button only
 * hides the bar again.
 */
#include "update/update_banner.h"

#include "ui/theme.h"

#include <QHBoxLayout>

namespace tarn {

UpdateBanner::UpdateBanner(QWidget* parent) : QWidget(parent) {
    setObjectName("updateBanner");
    // Lets the stylesheet background for the updateBanner object name paint on this plain QWidget
    // subclass.
    setAttribute(Qt::WA_StyledBackground, true);
    setFixedHeight(38);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 8, 0);
    row->setSpacing(10);
    label_ = new QLabel(QString::fromUtf8("Update verfügbar"), this);
    set_classes(label_, "banner-text");
    install_ = new QPushButton("Jetzt installieren", this);
    install_->setCursor(Qt::PointingHandCursor);
    set_classes(install_, "banner-install");
    close_ = new QPushButton(QString::fromUtf8("\u2715"), this);
    close_->setCursor(Qt::PointingHandCursor);
    set_classes(close_, "banner-close");
    row->addWidget(label_);
    row->addStretch(1);
    row->addWidget(install_);
    row->addWidget(close_);
    connect(install_, &QPushButton::clicked, this, &UpdateBanner::install_clicked);
    connect(close_, &QPushButton::clicked, this, &QWidget::hide);
    hide();
}

void UpdateBanner::show_update(const QString& version) {
    // Replaces the whole text, so a later call names only the latest version.
    label_->setText(QString::fromUtf8("Update verfügbar: v") + version);
    show();
}

}  // namespace tarn
