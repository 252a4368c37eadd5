#pragma once
// A list setting in the settings dialog: one line per entry (its summary),
// "Hinzufügen", "Bearbeiten", "Entfernen", each entry edited in a form. The
// list is kept here until the dialog saves it.
#include "common/app_config.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QListWidget;

namespace tarn {

class EntryList : public QWidget {
    Q_OBJECT
public:
    using Value = AppConfig::Value;
    using Summary = std::function<QString(const Value& entry)>;
    // Opens the form of one entry (empty: a new one); nothing when cancelled.
    using Edit = std::function<std::optional<Value>(const Value& entry)>;

    EntryList(const QString& object_name, Value entries, Summary summary, Edit edit, QWidget* parent = nullptr);

    const Value& entries() const { return entries_; }
    QListWidget* list() const { return list_; }
    void add();
    void edit_current();
    void remove_current();
    // Tests and screenshots replace the form.
    Edit edit;

private:
    void show_entries();

    Value entries_;
    Summary summary_;
    QListWidget* list_ = nullptr;
};

}  // namespace tarn
