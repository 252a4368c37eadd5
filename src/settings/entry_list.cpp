#include "settings/entry_list.h"

#include "ui/theme.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QVBoxLayout>

namespace tarn {

EntryList::EntryList(const QString& object_name, Value entries, Summary summary, Edit edit_entry, QWidget* parent)
    : QWidget(parent), edit(std::move(edit_entry)), entries_(std::move(entries)), summary_(std::move(summary)) {
    if (!entries_.is_array()) entries_ = Value::array();
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    list_ = new QListWidget(this);
    list_->setObjectName(object_name);
    list_->setStyleSheet("QListWidget { font-size: 12px; }");
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setTextElideMode(Qt::ElideRight);
    list_->setFixedHeight(84);
    layout->addWidget(list_);
    auto* buttons = new QHBoxLayout();
    auto* add_button = new GradientButton(QString::fromUtf8("Hinzufügen"), "secondary", this);
    auto* edit_button = new GradientButton(QString::fromUtf8("Bearbeiten"), "ghost", this);
    auto* remove_button = new GradientButton(QString::fromUtf8("Entfernen"), "ghost", this);
    for (auto* b : {add_button, edit_button, remove_button}) {
        b->setAutoDefault(false);
        b->setFixedHeight(34);
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(add_button, &QPushButton::clicked, this, [this] { add(); });
    connect(edit_button, &QPushButton::clicked, this, [this] { edit_current(); });
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { edit_current(); });
    connect(remove_button, &QPushButton::clicked, this, [this] { remove_current(); });
    show_entries();
}

void EntryList::show_entries() {
    list_->clear();
    for (const auto& entry : entries_) list_->addItem(summary_(entry));
}

void EntryList::add() {
    if (const std::optional<Value> entry = edit(Value::object())) {
        entries_.push_back(*entry);
        show_entries();
        list_->setCurrentRow(list_->count() - 1);
    }
}

void EntryList::edit_current() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    if (const std::optional<Value> entry = edit(entries_[static_cast<std::size_t>(row)])) {
        entries_[static_cast<std::size_t>(row)] = *entry;
        show_entries();
        list_->setCurrentRow(row);
    }
}

void EntryList::remove_current() {
    const int row = list_->currentRow();
    if (row < 0 || row >= static_cast<int>(entries_.size())) return;
    entries_.erase(entries_.begin() + row);
    show_entries();
}

}  // namespace tarn
