/*
 * Runs a command in a forked child whose output goes to two temporary files, waits for it, then
 * reads the files back and removes them. Files, unlike pipes, have no small buffer to fill up, so
 * the parent can wait first and read afterwards without blocking the child.
 */
#include "tests/support/run_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string slurp_and_remove(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return text.str();
}

}  // namespace

command_result run_command(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, int deadline_ms) {
    char out_path[] = "/tmp/zb_run_out_XXXXXX";
    char err_path[] = "/tmp/zb_run_err_XXXXXX";
    const int out = mkstemp(out_path);
    const int err = mkstemp(err_path);
    const pid_t child = fork();
    if (child == 0) {
        // A group of its own lets kill(-child) reach the command's own children and spare the
        // test.
        setpgid(0, 0);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        for (const std::string& entry : env) {
            const size_t eq = entry.find('=');
            const std::string name = entry.substr(0, eq);
            if (eq + 1 == entry.size())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), entry.c_str() + eq + 1, 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit leaves the stdio buffers copied from the parent
        // unflushed, so nothing is printed twice.
        _exit(127);
    }
    int status = 0;
    bool outlived = false;
    if (deadline_ms > 0) {
        int waited_ms = 0;
        // Polls every 10 ms: with a deadline of 25 the kill comes after three sleeps, at 30.
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (waited_ms >= deadline_ms) {
                kill(-child, SIGKILL);
                // Collects the killed child, so no zombie stays behind.
                waitpid(child, &status, 0);
                outlived = true;
                break;
            }
            usleep(10 * 1000);
            waited_ms += 10;
        }
    } else {
        waitpid(child, &status, 0);
    }
    close(out);
    close(err);
    command_result result{};
    result.status = outlived            ? -1
                    : WIFEXITED(status) ? WEXITSTATUS(status)
                                        : 128 + WTERMSIG(status);
    result.out = slurp_and_remove(out_path);
    result.err = slurp_and_remove(err_path);
    return result;
}
