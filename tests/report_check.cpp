// report_check FILE: exit status 0 when FILE holds the program's whole
// report (tests/support/report_match.h), else 1 with the first fault on
// standard error. For the scripts that run the built program.
#include <cstdio>
#include <string>

#include "tests/support/report_match.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: report_check FILE\n", stderr);
        return 2;
    }
    // Binary: the report's line breaks are compared as they were written.
    FILE* file = std::fopen(argv[1], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "report_check: cannot open %s\n", argv[1]);
        return 2;
    }
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    std::fclose(file);
    std::string why;
    if (!report_matches(text, &why)) {
        std::fprintf(stderr, "report_check: %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    return 0;
}
