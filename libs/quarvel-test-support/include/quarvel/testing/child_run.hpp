// Running the built quarvel-tools as a child process, for the tests that measure what a
// command costs (its peak memory) or that must not share the test's address space.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

extern char** environ;

namespace quarvel::tools::testing {

struct ChildRun {
  int code = -1;  // the exit status, 128 + the signal, or -1 when it could not run
  long max_rss_kib = 0;
  std::string err;
};

// `quarvel-tools ARGS...` started and left running, its standard output discarded and its
// standard error going to `err_file`; the child's id, or -1 when it could not start.
inline pid_t start_tools_child(const std::vector<std::string>& args, const std::filesystem::path& err_file) {
  const std::string err = err_file.string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<const char*> argv = {QUARVEL_TOOLS_BINARY};
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, QUARVEL_TOOLS_BINARY, &actions, nullptr,
                                    const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Waits for a child of start_tools_child at most `limit`; one still running then is
// killed and reported as `hung`.
struct FinishedChild {
  ChildRun run;
  bool hung = false;
};
inline FinishedChild finish_tools_child(pid_t pid, const std::filesystem::path& err_file,
                                        std::chrono::milliseconds limit) {
  FinishedChild out;
  if (pid <= 0) return out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) break;
    if (got < 0) return out;
    if (std::chrono::steady_clock::now() > deadline) {
      out.hung = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.run.max_rss_kib = usage.ru_maxrss;
  std::ifstream in(err_file);
  out.run.err.assign(std::istreambuf_iterator<char>(in), {});
  return out;
}

// `quarvel-tools ARGS...`, its standard output discarded and its standard error kept
// (in `scratch`/child.err).
inline ChildRun run_tools_child(const std::vector<std::string>& args, const std::filesystem::path& scratch) {
  const std::filesystem::path err = scratch / "child.err";
  ChildRun run;
  const pid_t pid = start_tools_child(args, err);
  if (pid <= 0) return run;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.max_rss_kib = usage.ru_maxrss;
  std::ifstream in(err);
  run.err.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

}  // namespace quarvel::tools::testing
