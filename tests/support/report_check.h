// The program's report against bench/expected_report.txt, for the tests that
// read it from a pipe, a terminal or a file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/report_match.h"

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
