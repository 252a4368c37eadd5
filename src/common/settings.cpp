#include "common/settings.h"

#include "common/console.h"

#ifndef TARN_DEFAULT_PROXY_URL
#define TARN_DEFAULT_PROXY_URL "https://DEINE-API-ID.execute-api.eu-central-1.amazonaws.com/prod"
#endif

namespace tarn {

namespace settings {

const TextSetting proxy_url{"proxy_url", TARN_DEFAULT_PROXY_URL};

}  // namespace settings

double setting(const AppConfig& config, const ChoiceSetting& s) {
    const AppConfig::Value value = config.get(s.key);
    if (value.is_null()) return s.fallback;
    if (value.is_number()) {
        for (double allowed : s.allowed)
            if (value.get<double>() == allowed) return allowed;
    }
    std::string choices;
    for (std::size_t i = 0; i < s.allowed.size(); ++i) {
        if (i > 0) choices += i + 1 == s.allowed.size() ? " or " : ", ";
        choices += AppConfig::Value(s.allowed[i]).dump();
    }
    console_line("  " + std::string(s.key) + " " + value.dump() + " is not " + choices + " \u2014 using " +
                 AppConfig::Value(s.fallback).dump());
    return s.fallback;
}

AppConfig::Value setting(const AppConfig& config, const ListSetting& s) {
    AppConfig::Value list = config.get(s.key);
    return list.is_array() ? list : AppConfig::Value::array();
}

}  // namespace tarn
