#pragma once
// The operator's "Ausgänge": a row per target with its dot, the last
// success and the last error.
#include "outputs/output_hub.h"

#include <QWidget>

#include <vector>

class QGridLayout;

namespace tarn {

class OutputRowsView : public QWidget {
    Q_OBJECT
public:
    explicit OutputRowsView(QWidget* parent = nullptr);
    // Hidden while there are none.
    void set_rows(const std::vector<TargetRow>& rows);
    // The texts of a row as shown: name, success, error.
    static QString success_text(const TargetStatus& status);
    static QString error_text(const TargetStatus& status);
    static QString dot_status(TargetState state);

private:
    QGridLayout* grid_;
};

}  // namespace tarn
