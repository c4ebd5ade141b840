// korvex-measure: runs one program and reports what it cost, from the kernel's
// own accounting of the child (wait4), so no outside timing tool is needed.
//
//   korvex-measure [--term-after MS] [--mark TEXT] [--out FILE] -- PROGRAM [ARG]...
//
// Prints one line of key=value pairs: wall_ms, user_ms, sys_ms, cpu_pct (user +
// system as a share of wall), maxrss_kib, status (exit code, or 128 + signal),
// and with --mark, mark_ms: when a line of the program's standard output first
// contained TEXT (-1 if none did). The program's own standard output is passed
// through to standard error so that the result line stays alone on stdout.
// --term-after sends SIGTERM once MS have passed, for runs measured over a
// bounded part of their work.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double Milliseconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_usec) / 1000.0;
}

int Usage() {
    std::fputs(
        "Usage: korvex-measure [--term-after MS] [--mark TEXT] [--out FILE] -- PROGRAM [ARG]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long termAfterMs = -1;
    std::string mark;
    std::string outPath;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        if (first + 1 >= argc) return Usage();
        if (arg == "--term-after") {
            termAfterMs = std::strtol(argv[++first], nullptr, 10);
        } else if (arg == "--mark") {
            mark = argv[++first];
        } else if (arg == "--out") {
            outPath = argv[++first];
        } else {
            return Usage();
        }
    }
    if (first >= argc) return Usage();

    int pipeFds[2] = {-1, -1};
    if (!mark.empty() && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::perror("korvex-measure: pipe");
        return 1;
    }

    const Clock::time_point start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("korvex-measure: fork");
        return 1;
    }
    if (child == 0) {
        if (!mark.empty()) ::dup2(pipeFds[1], STDOUT_FILENO);
        ::execvp(argv[first], argv + first);
        std::fprintf(stderr, "korvex-measure: %s: %s\n", argv[first], std::strerror(errno));
        ::_exit(127);
    }

    double markMs = -1;
    bool termSent = false;
    const auto maybeTerminate = [&] {
        if (termAfterMs >= 0 && !termSent && Milliseconds(Clock::now() - start) >= termAfterMs) {
            ::kill(child, SIGTERM);
            termSent = true;
        }
    };
    if (!mark.empty()) {
        ::close(pipeFds[1]);
        // Watch the program's output line by line; the time stamp is taken as
        // soon as the line arrives, not when the program ends.
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd entry{pipeFds[0], POLLIN, 0};
            const int ready = ::poll(&entry, 1, termAfterMs >= 0 ? 10 : -1);
            maybeTerminate();
            if (ready <= 0) continue;
            const ssize_t count = ::read(pipeFds[0], buffer, sizeof buffer);
            if (count <= 0) break;
            const Clock::time_point arrived = Clock::now();
            std::fwrite(buffer, 1, static_cast<std::size_t>(count), stderr);
            pending.append(buffer, static_cast<std::size_t>(count));
            if (markMs < 0 && pending.find(mark) != std::string::npos)
                markMs = Milliseconds(arrived - start);
            const std::size_t lastLine = pending.rfind('\n');
            if (lastLine != std::string::npos) pending.erase(0, lastLine + 1);
        }
        ::close(pipeFds[0]);
    }

    int status = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = ::wait4(child, &status, termAfterMs >= 0 ? WNOHANG : 0, &usage);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            std::perror("korvex-measure: wait4");
            return 1;
        }
        if (done == 0) {
            maybeTerminate();
            ::usleep(2000);
        }
    }
    const double wallMs = Milliseconds(Clock::now() - start);
    const double userMs = Milliseconds(usage.ru_utime);
    const double sysMs = Milliseconds(usage.ru_stime);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    char line[512];
    std::snprintf(line, sizeof line,
                  "wall_ms=%.1f user_ms=%.1f sys_ms=%.1f cpu_pct=%.2f maxrss_kib=%ld status=%d "
                  "mark_ms=%.1f\n",
                  wallMs, userMs, sysMs, wallMs > 0 ? 100.0 * (userMs + sysMs) / wallMs : 0.0,
                  usage.ru_maxrss, code, markMs);
    std::fputs(line, stdout);
    if (!outPath.empty()) {
        if (std::FILE* out = std::fopen(outPath.c_str(), "w")) {
            std::fputs(line, out);
            std::fclose(out);
        }
    }
    return 0;
}
