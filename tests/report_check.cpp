// report_check [--any-figures] FILE: exit status 0 when FILE holds the
// program's whole report (tests/support/report_match.h; --any-figures for a
// run whose requests may fail), else 1 with the first fault on standard
// error. For the scripts that run the built program.
#include <cstdio>
#include <string>

#include "tests/support/report_match.h"

int main(int argc, char** argv) {
    const bool any_figures = argc == 3 && std::string(argv[1]) == "--any-figures";
    if (argc != 2 && !any_figures) {
        std::fputs("usage: report_check [--any-figures] FILE\n", stderr);
        return 2;
    }
    const char* path = argv[argc - 1];
    // Binary: the report's line breaks are compared as they were written.
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "report_check: cannot open %s\n", path);
        return 2;
    }
    std::string text;
    char buffer[4096];
    for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, got);
    std::fclose(file);
    std::string why;
    if (!report_matches(text, &why, any_figures)) {
        std::fprintf(stderr, "report_check: %s: %s\n", path, why.c_str());
        return 1;
    }
    return 0;
}
