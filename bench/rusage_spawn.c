/* Runs one command and reports, on stderr's last line, its wall time, CPU
 * time (user + system) and peak RSS, its exit status, and its voluntary and
 * involuntary context switches and minor page faults (all threads):
 *
 *   rusage_spawn COMMAND [ARG...]
 *     ->   "<wall s> <cpu s> <peak RSS KiB> <status> <vcsw> <ivcsw> <minflt>"
 *
 * The peak RSS that wait4 reports for a child counts the pages it had before
 * exec, i.e. those of the process that forked it; forking from this small
 * program instead of from the python harness keeps that share near 1 MiB. */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (pid < 0 || wait4(pid, &status, 0, &ru) < 0) return 126;
  clock_gettime(CLOCK_MONOTONIC, &b);
  double wall = (double)(b.tv_sec - a.tv_sec) + (double)(b.tv_nsec - a.tv_nsec) / 1e9;
  double cpu = (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  fprintf(stderr, "%.9f %.6f %ld %d %ld %ld %ld\n", wall, cpu, ru.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ru.ru_nvcsw,
          ru.ru_nivcsw, ru.ru_minflt);
  return 0;
}
