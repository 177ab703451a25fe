// kestrel-job-memory: a compiler launcher for the build benchmark. Runs the command it is given
// and, when KESTREL_JOB_MEMORY_LOG names a file, appends the command's peak resident memory in KiB
// to it, one line per job. The command's exit status is passed on.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kestrel-job-memory COMMAND [ARGUMENT...]\n");
        return 2;
    }
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (const char *log = std::getenv("KESTREL_JOB_MEMORY_LOG")) {
        if (std::FILE *f = std::fopen(log, "a")) {
            std::fprintf(f, "%ld\n", usage.ru_maxrss);
            std::fclose(f);
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
