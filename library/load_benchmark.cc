// Times loading and unloading a shared library, as a host does with ours:
//
//   library_load_benchmark path/to/libquelvin_ml.so [rounds]
//
// Each round runs in a fresh child process, since a library that stays
// mapped after dlclose (ours does) costs nothing to open a second time in
// the same process. Prints the median, fastest and slowest dlopen and
// dlclose of the rounds, in milliseconds.

#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Round {
  int64_t open_ns = 0;
  int64_t close_ns = 0;
};

int64_t NowNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Runs in the child: loads and unloads once, reports through `fd`.
[[noreturn]] void TimeOneLoad(const char* path, int fd) {
  Round round;
  int64_t start = NowNs();
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  round.open_ns = NowNs() - start;
  if (handle == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    _exit(1);
  }
  start = NowNs();
  int closed = dlclose(handle);
  round.close_ns = NowNs() - start;
  bool written = write(fd, &round, sizeof(round)) == sizeof(round);
  _exit(closed == 0 && written ? 0 : 1);
}

bool RunRound(const char* path, Round* round) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(fds[0]);
    TimeOneLoad(path, fds[1]);
  }
  close(fds[1]);
  bool read_all = read(fds[0], round, sizeof(*round)) == sizeof(*round);
  close(fds[0]);
  int status = 0;
  bool exited_ok = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  return read_all && exited_ok;
}

void Print(const char* what, std::vector<int64_t> ns) {
  std::sort(ns.begin(), ns.end());
  std::printf("%-8s median %8.2f ms   min %8.2f ms   max %8.2f ms\n", what,
              ns[ns.size() / 2] / 1e6, ns.front() / 1e6, ns.back() / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s LIBRARY [ROUNDS]\n", argv[0]);
    return 2;
  }
  int rounds = argc == 3 ? std::atoi(argv[2]) : 50;
  if (rounds < 1) {
    std::fprintf(stderr, "ROUNDS must be a positive number\n");
    return 2;
  }
  std::vector<int64_t> open_ns, close_ns;
  for (int i = 0; i < rounds; ++i) {
    Round round;
    if (!RunRound(argv[1], &round)) {
      std::fprintf(stderr, "round %d failed\n", i);
      return 1;
    }
    open_ns.push_back(round.open_ns);
    close_ns.push_back(round.close_ns);
  }
  std::printf("%s, %d rounds\n", argv[1], rounds);
  Print("dlopen", open_ns);
  Print("dlclose", close_ns);
  return 0;
}
