// Runs a program to its end and keeps what it printed.
#pragma once

#include <string>
#include <vector>

struct command_result {
    int status;  // exit status; 128 + signal when killed
    std::string out;
    std::string err;
};

// `env` entries ("NAME=value") are added to the environment; "NAME=" with
// nothing after it removes NAME.
command_result run_command(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {});
