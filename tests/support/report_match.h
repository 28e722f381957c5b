// The one matcher of the program's report against bench/expected_report.txt:
// the tests include it, and tests/report_check.cpp makes it a command for the
// scripts that run the built program.
#pragma once

#include <string>
#include <vector>

#include "expected_report.h"

// Split at each line break; text after the last one (the prompt) is a line
// too, and a text that ends in a line break ends in an empty line.
inline std::vector<std::string> report_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

// Exact, except that a trailing run of the ticks mark takes blanks, an
// optional minus and at least one digit, in exactly as many characters.
inline bool report_line_matches(const std::string& expected, const std::string& line) {
    const size_t label = expected.find_last_not_of(EXPECTED_TICKS_MARK) + 1;
    if (label == expected.size()) return line == expected;
    if (line.size() != expected.size() || line.compare(0, label, expected, 0, label) != 0) {
        return false;
    }
    size_t at = line.find_first_not_of(' ', label);
    if (at != std::string::npos && line[at] == '-') ++at;
    if (at >= line.size()) return false;
    return line.find_first_not_of("0123456789", at) == std::string::npos;
}

// `line` with every run of digits written as one '0'.
inline std::string report_figures_blanked(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (!digit) {
            out += line[i];
        } else if (i == 0 || line[i - 1] < '0' || line[i - 1] > '9') {
            out += '0';
        }
    }
    return out;
}

// True when `text` is the whole report, every line and the prompt last
// without a line break; else false, and `why` says what is wrong first.
// `any_figures`: a line without ticks may hold other numbers where the
// expected one has its own (a run whose requests fail draws differently
// from the random source, and so generates other workloads).
inline bool report_matches(const std::string& text, std::string* why, bool any_figures = false) {
    const std::vector<std::string> lines = report_lines(text);
    if (lines.size() != static_cast<size_t>(EXPECTED_REPORT_LINES)) {
        *why = std::to_string(lines.size()) + " lines (the prompt counted) instead of " +
               std::to_string(EXPECTED_REPORT_LINES);
        return false;
    }
    for (int i = 0; i < EXPECTED_REPORT_LINES; ++i) {
        const std::string expected = EXPECTED_REPORT[i];
        const bool ticks = expected.back() == EXPECTED_TICKS_MARK;
        const bool matches = any_figures && !ticks ? report_figures_blanked(expected) ==
                                                         report_figures_blanked(lines[i])
                                                   : report_line_matches(expected, lines[i]);
        if (!matches) {
            *why = "line " + std::to_string(i) + ": '" + lines[i] + "', expected '" +
                   EXPECTED_REPORT[i] + "'";
            return false;
        }
    }
    return true;
}
