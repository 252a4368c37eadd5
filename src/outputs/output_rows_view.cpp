/*
 * Shows one grid row per output target: a still status dot, "name · type label" with the address
 * as tooltip, the time of the last success, and the last error. set_rows rebuilds the whole grid
 * on each call. It maps each TargetState to a status word through dot_status and builds the texts
 * with the static helpers, so the same words can be computed without a widget. The view stays
 * hidden while the list is empty.
 */
#include "outputs/output_rows_view.h"

#include "ui/status_widgets.h"
#include "ui/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tarn {

namespace {

// The status dot's colours, still: a breathing dot per row would repaint
// the window's shadowed cards many times a second.
class StillDot : public QWidget {
public:
    // The colour is taken once from the status word, and the word is also kept as the widget's
    // "status" property.
    StillDot(const QString& status, QWidget* parent) : QWidget(parent), color_(StatusDot::color_for(status)) {
        setFixedSize(10, 10);
        setProperty("status", status);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        // A 6-pixel dot centred in the 10×10 widget, 2 pixels from each edge.
        p.drawEllipse(2, 2, 6, 6);
    }

private:
    QColor color_;
};

// Looks the key up among target_types() for its operator label; a type that isn't listed is shown
// as its raw key.
QString type_label(const QString& type) {
    for (const TargetType& t : target_types()) {
        if (type == t.type) return QString::fromUtf8(t.label);
    }
    return type;
}

}  // namespace

OutputRowsView::OutputRowsView(QWidget* parent) : QWidget(parent) {
    setObjectName("outputRows");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(4, 2, 4, 2);
    column->setSpacing(2);
    column->addWidget(plain_label(QString::fromUtf8("AUSGÄNGE"), "card-caption", this));
    grid_ = new QGridLayout();
    grid_->setHorizontalSpacing(10);
    grid_->setVerticalSpacing(2);
    // Column 3 holds the error text and takes all the spare width.
    grid_->setColumnStretch(3, 1);
    column->addLayout(grid_);
    // Hidden until set_rows gets at least one row.
    hide();
}

QString OutputRowsView::dot_status(TargetState state) {
    switch (state) {
        case TargetState::Ok: return "active";
        case TargetState::Failing: return "error";
        case TargetState::Idle: return "idle";
    }
    // Reached only for a value outside the three listed cases, which then shows as idle.
    return "idle";
}

QString OutputRowsView::success_text(const TargetStatus& status) {
    // For example, a last success at 14:03:07 shows as "zuletzt 14:03:07"; an invalid time means
    // nothing has been sent yet.
    return status.last_success.isValid() ? QString::fromUtf8("zuletzt %1").arg(status.last_success.toString("HH:mm:ss"))
                                         : QString::fromUtf8("noch nichts gesendet");
}

QString OutputRowsView::error_text(const TargetStatus& status) {
    // With no error the label is empty rather than showing a bare time stamp.
    if (status.last_error.isEmpty()) return {};
    return QString::fromUtf8("%1 %2").arg(status.last_error_at.toString("HH:mm:ss"), status.last_error);
}

void OutputRowsView::set_rows(const std::vector<TargetRow>& rows) {
    // Empties the grid item by item and deletes each old dot and label; the caption sits in the
    // outer column and stays.
    while (QLayoutItem* item = grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    int r = 0;
    for (const TargetRow& row : rows) {
        auto* dot = new StillDot(dot_status(row.status.state), this);
        dot->setToolTip(target_state_text(row.status.state));
        auto* name = plain_label(QString::fromUtf8("%1 · %2").arg(row.name, type_label(row.type)), "option", this);
        name->setToolTip(row.address);
        auto* success = plain_label(success_text(row.status), "small", this);
        auto* error = plain_label(error_text(row.status), "small", this);
        error->setToolTip(row.status.last_error);
        // A long error is cut, never widens the window.
        error->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Only a failing target's error is styled as a warning, so an old error of a target now Ok
        // stays plain.
        if (row.status.state == TargetState::Failing) set_state(error, "warning");
        grid_->addWidget(dot, r, 0, Qt::AlignVCenter);
        grid_->addWidget(name, r, 1);
        grid_->addWidget(success, r, 2);
        grid_->addWidget(error, r, 3);
        ++r;
    }
    setVisible(!rows.empty());
}

}  // namespace tarn
