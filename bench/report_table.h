// What the benchmark report's groups share: reading the raw files, medians,
// formatting of figures, and the table the rows go into.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillfern::bench {

using nlohmann::json;
namespace fs = std::filesystem;

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return std::nan("");
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

inline std::optional<json> readJson(const fs::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // Google Benchmark writes statistics it cannot compute (the spread of a
    // constant counter) as bare nan or inf, which JSON does not have.
    static const std::regex notANumber(R"(:\s*-?(nan|NaN|inf|Infinity)\b)");
    try {
        return json::parse(std::regex_replace(text.str(), notANumber, ": null"));
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

inline std::vector<json> readJsonLines(const fs::path& path) {
    std::vector<json> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            continue;
        }
        try {
            lines.push_back(json::parse(line));
        } catch (const json::exception&) {
            // A sample that a failed run cut short is left out.
        }
    }
    return lines;
}

// ---- Formatting ----

inline std::string fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

inline std::string significant(double value) {
    const double magnitude = std::fabs(value);
    return fixed(value, magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2);
}

inline std::string duration(double ns) {
    if (std::isnan(ns)) {
        return "n/a";
    }
    if (ns < 1e3) {
        return significant(ns) + " ns";
    }
    if (ns < 1e6) {
        return significant(ns / 1e3) + " µs";
    }
    if (ns < 1e9) {
        return significant(ns / 1e6) + " ms";
    }
    return significant(ns / 1e9) + " s";
}

inline std::string bytes(double value) {
    if (std::isnan(value)) {
        return "n/a";
    }
    if (std::fabs(value) < 1024) {
        return significant(value) + " B";
    }
    if (std::fabs(value) < 1024 * 1024) {
        return significant(value / 1024) + " KiB";
    }
    return significant(value / (1024 * 1024)) + " MiB";
}

inline std::string ratioText(double ratio) {
    return std::isnan(ratio) ? "n/a" : fixed(ratio, 2) + "x";
}

// ---- The table ----

struct Row {
    std::string group;
    std::string figure;
    std::string value;
    std::string floor;
    std::string ratio;
    std::string goal;
    std::string met;  // "yes", "no", or "" when the row has no goal
    std::string notes;
};

inline std::string metText(bool met) {
    return met ? "yes" : "no";
}

class Table {
  public:
    void add(Row row) { rows_.push_back(std::move(row)); }
    const std::vector<Row>& rows() const { return rows_; }

  private:
    std::vector<Row> rows_;
};

inline double ratioOf(double value, double floor) {
    return (std::isnan(value) || std::isnan(floor) || floor == 0) ? std::nan("") : value / floor;
}

// The rows of the service groups (service_report.cpp).
void serviceFigures(const fs::path& raw, Table& table);
void healthFigures(const fs::path& raw, Table& table);
// The rows of the service's reads group (reads_report.cpp).
void readsFigures(const fs::path& raw, Table& table);

// The rows of the flood group (flood_report.cpp).
void floodFigures(const fs::path& raw, Table& table);

}  // namespace quillfern::bench
