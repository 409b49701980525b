/*
 * Runs a helper program as a child with its stdout on a pipe, and blocks in the constructor until
 * a stdout line begins with the ready prefix. The rest of that line is kept as readyText. Wait
 * reaps the child, records its raw wait status and exit status, and clears pid_, so later calls
 * only report what was recorded. Stop sends a signal, waits, falls back to SIGKILL and closes the
 * pipe; the destructor calls it with its defaults.
 */
#include "support/BackgroundProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const std::string& readyPrefix, const std::string& stderrPath,
                                     int timeoutMs) {
  int out[2];
  // O_CLOEXEC keeps the read end out of the executed program, and dup2 gives the write end to
  // stdout without the flag.
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // argv and the stderr path are built before fork, so the child only opens, redirects and execs.
  std::vector<std::string> argvStore{program};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = stderrPath.empty() ? "/dev/null" : stderrPath;

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (err >= 0) dup2(err, STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  stdoutFd_ = out[0];

  std::string line;
  std::string printed;  // what came before, to say why the line never came
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    pollfd p{stdoutFd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char c;
    // Reading one byte at a time takes nothing past the ready line out of the pipe. End of file, a
    // failed read or the deadline ends the wait.
    if (read(stdoutFd_, &c, 1) != 1) break;
    if (c != '\n') {
      line += c;
      continue;
    }
    // For a prefix "port " and the line "port 5555", readyText_ becomes "5555".
    if (line.compare(0, readyPrefix.size(), readyPrefix) == 0) {
      readyText_ = line.substr(readyPrefix.size());
      return;
    }
    printed += line + "\n";
    line.clear();
  }
  // The child is stopped here because the destructor does not run when the constructor throws.
  Stop(1000);
  std::string why = program + " did not print '" + readyPrefix + "'; its output:\n" + printed + line;
  if (!stderrPath.empty()) {
    std::ifstream err(stderrPath);
    why += "\nits error output:\n" + std::string(std::istreambuf_iterator<char>(err), {});
  }
  throw std::runtime_error(why);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

int BackgroundProcess::Stop(int timeoutMs, int signalNumber) {
  if (pid_ > 0) {
    kill(pid_, signalNumber);
    if (!Wait(timeoutMs)) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exitStatus_ = -1;
    }
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
  return exitStatus_;
}

void BackgroundProcess::Signal(int signalNumber) {
  if (pid_ > 0) kill(pid_, signalNumber);
}

std::optional<int> BackgroundProcess::Wait(int timeoutMs) {
  // Once the child has been reaped, this returns the recorded status without waiting.
  if (pid_ <= 0) return waitStatus_;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pid_t done = 0;
  // Checks every 5 ms with WNOHANG. A waitpid error also ends the loop and gives nullopt, because
  // done then differs from pid_.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done != pid_) return std::nullopt;
  pid_ = -1;
  waitStatus_ = status;
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return waitStatus_;
}
