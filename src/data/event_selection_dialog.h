#pragma once
#include "common/app_config.h"
#include "common/job.h"
#include "data/bubble_client.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPushButton>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

// The name shown for an event record: the first non-empty of the usual name
// members, else the first long-enough text member in the record's order
// (printing the record's keys, to help find the right member), else the
// start of the id.
std::string event_display_name(const Json& event, const std::string& event_id);

// The text of a history button: two blanks, then the entry's name (or the
// start of its id when the name is empty), cut when long.
QString history_label(const HistoryEntry& entry);

// The operator's choice of event and stage. The two requests of a load run
// off the GUI thread, so the dialog stays responsive and closes at once even
// while the service hangs; an answer for a load that is no longer the
// newest, or that arrives after the dialog closed, is dropped.
class EventSelectionDialog : public QDialog {
    Q_OBJECT
public:
    explicit EventSelectionDialog(std::shared_ptr<const BubbleClient> bubble, QWidget* parent = nullptr);
    ~EventSelectionDialog() override;

    const std::shared_ptr<const BubbleClient> bubble;  // may be null: no connection

    // The result, read after the dialog was accepted.
    std::string selected_event_id;
    std::string selected_event_name;
    std::string selected_stage_id;
    std::string selected_stage_name;
    // The stages of the last loaded event, in the service's order.
    std::vector<Json> stages;

    void _load();
    void _pick(const HistoryEntry& entry);
    void _confirm();

    void done(int result) override;

    QLineEdit* event_input() const { return input_; }
    GradientButton* load_button() const { return load_button_; }
    QLabel* status_label() const { return status_; }
    QComboBox* stage_list() const { return stage_list_; }
    GradientButton* cancel_button() const { return cancel_button_; }
    GradientButton* confirm_button() const { return confirm_button_; }
    const QList<QPushButton*>& history_buttons() const { return history_buttons_; }

signals:
    // A load's answer is shown (found or not).
    void load_finished();

private:
    struct LoadResult;
    void on_loaded(const std::string& event_id, const LoadResult& result);
    void set_status(const QString& text, const QString& state);

    QLineEdit* input_;
    GradientButton* load_button_;
    QLabel* status_;
    QComboBox* stage_list_;
    GradientButton* cancel_button_;
    GradientButton* confirm_button_;
    QList<QPushButton*> history_buttons_;
    JobHandle load_job_;  // the running load; only the newest answers
};

}  // namespace tarn
