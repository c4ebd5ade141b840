// korvex-bench-floor: what this machine itself costs for the two loops an
// update is made of, with nothing of the tool in them, so that the tool's own
// numbers can be read against it.
//
//   korvex-bench-floor
//
// A second process plays the pad over a Unix datagram socket pair, as the pad
// emulator does. Prints one line of key=value pairs:
//   sleep_late_us_median, sleep_late_us_mean: how late a 5 ms sleep to an
//     absolute deadline wakes (timer slack 1 ns), over 400 sleeps;
//   boot_cycle_late_us_mean: a boot-mode write cycle cut to its bones (send a
//     report, sleep to 5 ms after the send, read the answer) over 400 cycles,
//     its mean length above 5 ms, and boot_cpu_pct, its CPU time as a share
//     of the wall time;
//   app_cpu_us_per_block, app_cpu_pct: a block exchange with a pad that asks
//     every 1 ms (wait in a blocking receive, send 64 bytes back), 2048 blocks:
//     this process's CPU time per block and as a share of the wall time.

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kReport = 64;

void SleepUntil(Clock::time_point deadline) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec until{};
    until.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
}

double CpuMicroseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

double Microseconds(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

bool SendReport(int fd) {
    std::array<unsigned char, kReport> report{};
    return send(fd, report.data(), report.size(), 0) == static_cast<ssize_t>(report.size());
}

bool ReceiveReport(int fd) {
    std::array<unsigned char, kReport> report{};
    return recv(fd, report.data(), report.size(), 0) == static_cast<ssize_t>(report.size());
}

// The pad: answers every report at once (boot mode), or asks for a block every
// 1 ms and waits for it (application mode).
[[noreturn]] void Pad(int fd, int answers, int asks) {
    for (int i = 0; i < answers; ++i) {
        if (!ReceiveReport(fd) || !SendReport(fd)) _exit(1);
    }
    Clock::time_point next = Clock::now();
    for (int i = 0; i < asks; ++i) {
        next += std::chrono::milliseconds(1);
        SleepUntil(next);
        if (!SendReport(fd) || !ReceiveReport(fd)) _exit(1);
    }
    _exit(0);
}

}  // namespace

int main() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    constexpr int kSleeps = 400;
    constexpr int kBootCycles = 400;
    constexpr int kBlocks = 2048;

    std::vector<double> late;
    for (int i = 0; i < kSleeps; ++i) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(5);
        SleepUntil(deadline);
        late.push_back(Microseconds(Clock::now() - deadline));
    }
    std::sort(late.begin(), late.end());
    double lateSum = 0;
    for (double l : late) lateSum += l;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, fds) != 0) {
        std::perror("socketpair");
        return 1;
    }
    const pid_t pad = fork();
    if (pad < 0) {
        std::perror("fork");
        return 1;
    }
    if (pad == 0) {
        close(fds[0]);
        Pad(fds[1], kBootCycles, kBlocks);
    }
    close(fds[1]);
    const int fd = fds[0];

    const Clock::time_point bootStart = Clock::now();
    const double bootCpuBefore = CpuMicroseconds();
    for (int i = 0; i < kBootCycles; ++i) {
        const Clock::time_point sent = Clock::now();
        if (!SendReport(fd)) return 1;
        SleepUntil(sent + std::chrono::milliseconds(5));
        if (!ReceiveReport(fd)) return 1;
    }
    const double bootLate = Microseconds(Clock::now() - bootStart) / kBootCycles - 5000.0;
    const double bootCpu = CpuMicroseconds() - bootCpuBefore;
    const double bootWall = Microseconds(Clock::now() - bootStart);

    const Clock::time_point appStart = Clock::now();
    const double cpuBefore = CpuMicroseconds();
    for (int i = 0; i < kBlocks; ++i) {
        if (!ReceiveReport(fd) || !SendReport(fd)) return 1;
    }
    const double cpu = CpuMicroseconds() - cpuBefore;
    const double wall = Microseconds(Clock::now() - appStart);
    int status = 0;
    waitpid(pad, &status, 0);

    std::printf(
        "sleep_late_us_median=%.1f sleep_late_us_mean=%.1f boot_cycle_late_us_mean=%.1f "
        "boot_cpu_pct=%.2f app_cpu_us_per_block=%.1f app_cpu_pct=%.2f\n",
        late[late.size() / 2], lateSum / static_cast<double>(late.size()), bootLate,
        bootWall > 0 ? 100.0 * bootCpu / bootWall : 0.0, cpu / kBlocks,
        wall > 0 ? 100.0 * cpu / wall : 0.0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
