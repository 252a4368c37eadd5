#pragma once
#include "common/configuration.h"
#include "common/settings.h"
#include "settings/entry_list.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QList>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

// A caption above a row of five toggle buttons, one per fixed level; exactly
// one is selected.
class LevelSelector : public QWidget {
    Q_OBJECT
public:
    // (label, value); the value's JSON type (whole or fractional number) is
    // the type value() gives back.
    using Level = std::pair<QString, AppConfig::Value>;

    // Preselects the level nearest to current (ties to the left); a current
    // value that is not a number selects the middle level.
    LevelSelector(const QString& caption, std::vector<Level> levels, const AppConfig::Value& current,
                  QWidget* parent = nullptr);

    AppConfig::Value value() const;
    int selected() const { return selected_; }
    const std::vector<Level>& levels() const { return levels_; }
    const QList<QPushButton*>& buttons() const { return buttons_; }

    void _select(int index);
    void _refresh();

    // The index preselected for a current value.
    static int nearest_index(const std::vector<Level>& levels, const AppConfig::Value& current);

private:
    std::vector<Level> levels_;
    int selected_ = 0;
    QList<QPushButton*> buttons_;
};

// One recognition setting chosen by level: caption, the setting, levels,
// and whether its row stands under the mouth-movement mode.
struct LevelSetting {
    QString caption;
    NumberSetting setting;
    std::vector<LevelSelector::Level> levels;
    bool lip_mode = false;
};

// In the dialog's order: accuracy, cooldown, polling, mouth-movement sensitivity.
const std::vector<LevelSetting>& level_settings();

// The operator's tuning of recognition. Works on the caller's configuration
// itself; a save writes it to the configuration file, which announces the
// change.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(Configuration& config, QWidget* parent = nullptr);

    Configuration& config;

    void _build();
    void _sec(const QString& text, QVBoxLayout* layout);
    void _change_event();
    void _save();

    // In level_settings() order.
    const QList<LevelSelector*>& selectors() const { return selectors_; }
    QCheckBox* lip_check() const { return lip_check_; }
    QLabel* event_label() const { return event_label_; }
    QLabel* error_label() const { return error_label_; }
    GradientButton* change_button() const { return change_button_; }
    GradientButton* cancel_button() const { return cancel_button_; }
    GradientButton* save_button() const { return save_button_; }
    // "Ausgänge" and "Bühnenübersicht": saved with the rest.
    EntryList* outputs() const { return outputs_; }
    EntryList* runners() const { return runners_; }

signals:
    // After each successful save, with the caller's record, now updated.
    void saved(tarn::AppConfig& config);
    // "Wechseln": emitted after the dialog closed (accepted, nothing written).
    // Without a receiver the button does nothing.
    void change_event_requested();

private:
    AppConfig::Value row_value(const std::string& key) const;
    // As tall as the settings, or the screen where it is lower.
    void fit_to_screen();

    QList<LevelSelector*> selectors_;
    std::vector<std::pair<std::string, LevelSelector*>> rows_;  // each selector under its key
    QScrollArea* scroll_ = nullptr;
    QWidget* footer_ = nullptr;  // the error and the buttons, always in view
    EntryList* outputs_ = nullptr;
    EntryList* runners_ = nullptr;
    QCheckBox* lip_check_ = nullptr;
    QLabel* event_label_ = nullptr;
    QLabel* error_label_ = nullptr;
    GradientButton* change_button_ = nullptr;
    GradientButton* cancel_button_ = nullptr;
    GradientButton* save_button_ = nullptr;
};

}  // namespace tarn
