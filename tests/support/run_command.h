// Runs a program to its end and keeps what it printed.
#pragma once

#include <string>
#include <vector>

struct command_result {
    int status;  // exit status; 128 + signal when killed; -1 when it outlived its deadline
    std::string out;
    std::string err;
};

// `env` entries ("NAME=value") are added to the environment; "NAME=" with
// nothing after it removes NAME. A command still running `deadline_ms`
// after its start (0: no deadline) is killed with its process group: a
// hang fails the test instead of stopping it.
command_result run_command(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}, int deadline_ms = 0);
