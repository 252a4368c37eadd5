#pragma once
// The keys of one "outputs" entry as its driver reads them: each with a
// default or required, and a reason naming the key when it is wrong.
#include "common/result.h"
#include "outputs/output_target.h"

#include <QString>

namespace tarn::outputs {

class Options {
public:
    explicit Options(const TargetSetup& setup) : setup_(setup) {}

    // A text; the fallback when absent.
    Result<QString> text(const char* key, const QString& fallback = {}) const;
    // A text that must be there and not empty.
    Result<QString> required(const char* key) const;
    // A whole number; the fallback when absent, unless it lies outside the
    // range: then the key is required.
    Result<int> number(const char* key, int fallback, int min, int max) const;
    // The host a network target sends to: required, no default, so that
    // nothing goes anywhere the operator did not name.
    Result<QString> host() const;
    Result<int> port(int fallback) const { return number("port", fallback, 1, 65535); }

private:
    Result<QString> reason(const char* key, const char* what) const;
    const TargetSetup& setup_;
};

}  // namespace tarn::outputs
