// The program's report against bench/expected_report.txt, for the tests that
// read it from a pipe, a terminal or a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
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

// The whole report: every line, and the prompt last without a line break.
inline void expect_report(const std::string& text) {
    const std::vector<std::string> lines = report_lines(text);
    ASSERT_EQ(lines.size(), static_cast<size_t>(EXPECTED_REPORT_LINES)) << text;
    for (int i = 0; i < EXPECTED_REPORT_LINES; ++i) {
        EXPECT_TRUE(report_line_matches(EXPECTED_REPORT[i], lines[i]))
            << "line " << i << ": '" << lines[i] << "', expected '" << EXPECTED_REPORT[i] << "'";
    }
}

// Everything written to `file` so far, from its start.
inline std::string contents_of(FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    return text;
}

// What `write` puts into a stream it is given: a temporary file, read back.
template <typename writer>
std::string output_of(writer&& write) {
    FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    write(file);
    std::string text = contents_of(file);
    std::fclose(file);
    return text;
}
