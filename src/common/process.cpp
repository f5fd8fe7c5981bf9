#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/unicode.h"

extern char** environ;

namespace proc {
namespace {

// Opens a pipe whose both ends are closed on exec, so no child inherits a stray descriptor.
bool MakePipe(int fds[2]) {
#if defined(__linux__)
  return pipe2(fds, O_CLOEXEC) == 0;
#else
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

void SetNonBlocking(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Only the three standard streams reach a child, also descriptors we inherited without
// close-on-exec from whoever started us.
void CloseOtherDescriptorsInChild(posix_spawn_file_actions_t* actions,
                                  posix_spawnattr_t* attributes, short* flags) {
#if defined(__APPLE__)
  (void)actions;
  (void)attributes;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  (void)attributes;
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  (void)actions;
  (void)attributes;
  (void)flags;
#endif
}

// A child that exits without reading its input must not kill us with SIGPIPE: the write
// just fails.
void IgnoreBrokenPipes() {
  static const bool once = [] {
    (void)signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

int WaitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the child with default signal handling and an empty signal mask (it must not inherit
// our ignored SIGPIPE or blocked signals), then releases the file actions. The child runs with
// the process's real ids: root acting as a customer for a moment (identity::ActingAs) still
// runs its tools as root.
int Spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions, pid_t* pid) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_RESETIDS;
  CloseOtherDescriptorsInChild(actions, &attributes, &flags);
  posix_spawnattr_setflags(&attributes, flags);
  auto args = ArgvPointers(argv);
  int rc = posix_spawnp(pid, argv[0].c_str(), actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(actions);
  posix_spawnattr_destroy(&attributes);
  return rc;
}

// Where one captured stream of the child goes.
struct Sink {
  int fd = -1;
  std::string* text = nullptr;
};

// Reads what is there; closes the stream at its end or on an error.
void Drain(Sink& sink, char* buffer, size_t size) {
  ssize_t n = read(sink.fd, buffer, size);
  if (n > 0) {
    sink.text->append(buffer, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    close(sink.fd);
    sink.fd = -1;
  }
}

// Moves bytes between the parent and the child until the child closes its outputs: writes the
// input (if any) and collects each captured stream, without blocking on any side. Reading both
// streams as they come keeps a child that fills one pipe while we wait on the other from stalling.
void Exchange(int input_fd, const std::string* input, Sink out, Sink err) {
  size_t written = 0;
  if (input_fd >= 0 && (input == nullptr || input->empty())) {
    close(input_fd);
    input_fd = -1;
  }
  char buffer[65536];
  while (input_fd >= 0 || out.fd >= 0 || err.fd >= 0) {
    pollfd fds[3];
    nfds_t count = 0;
    int in_slot = -1;
    int out_slot = -1;
    int err_slot = -1;
    if (input_fd >= 0) {
      fds[count] = {input_fd, POLLOUT, 0};
      in_slot = static_cast<int>(count++);
    }
    if (out.fd >= 0) {
      fds[count] = {out.fd, POLLIN, 0};
      out_slot = static_cast<int>(count++);
    }
    if (err.fd >= 0) {
      fds[count] = {err.fd, POLLIN, 0};
      err_slot = static_cast<int>(count++);
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      ssize_t n = write(input_fd, input->data() + written, input->size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EINTR && errno != EAGAIN) written = input->size();
      if (written >= input->size()) {
        close(input_fd);
        input_fd = -1;
      }
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) Drain(out, buffer, sizeof buffer);
    if (err_slot >= 0 && fds[err_slot].revents != 0) Drain(err, buffer, sizeof buffer);
  }
  if (input_fd >= 0) close(input_fd);
  if (out.fd >= 0) close(out.fd);
  if (err.fd >= 0) close(err.fd);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, Capture capture,
              const std::optional<std::string>& input) {
  RunResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool feeds_input = input.has_value();
  const bool captures = capture != Capture::kNone;
  const bool separates = capture == Capture::kSeparate;
  if ((feeds_input && !MakePipe(in_pipe)) || (captures && !MakePipe(out_pipe)) ||
      (separates && !MakePipe(err_pipe))) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) CloseIfOpen(*fd);
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (feeds_input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (captures) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (capture == Capture::kCombined) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
  } else if (separates) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  pid_t pid = -1;
  int rc = Spawn(argv, &actions, &pid);
  CloseIfOpen(in_pipe[0]);
  CloseIfOpen(out_pipe[1]);
  CloseIfOpen(err_pipe[1]);

  if (rc != 0) {
    CloseIfOpen(in_pipe[1]);
    CloseIfOpen(out_pipe[0]);
    CloseIfOpen(err_pipe[0]);
    result.error = "exec: \"" + argv[0] + "\": " + std::strerror(rc);
    return result;
  }

  result.started = true;
  if (feeds_input) IgnoreBrokenPipes();
  SetNonBlocking(in_pipe[1]);
  SetNonBlocking(out_pipe[0]);
  SetNonBlocking(err_pipe[0]);
  Exchange(in_pipe[1], feeds_input ? &*input : nullptr, Sink{out_pipe[0], &result.output},
           Sink{err_pipe[0], &result.error_output});
  result.exit_code = WaitForChild(pid);
  if (result.exit_code != 0) {
    result.error =
        result.exit_code < 0 ? "signal: killed" : "exit status " + std::to_string(result.exit_code);
  }
  return result;
}

std::string FailureReason(const RunResult& run) {
  for (const std::string* text : {&run.error_output, &run.output}) {
    const std::string trimmed = unicode::TrimSpace(*text);
    std::string line = unicode::TrimSpace(std::string_view(trimmed).substr(0, trimmed.find('\n')));
    if (!line.empty()) return line;
  }
  return run.error.empty() ? "no answer" : run.error;
}

std::vector<std::string> ListedPids(const RunResult& search) {
  std::vector<std::string> pids;
  if (!search.Succeeded()) return pids;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::string& out = search.output;
  size_t start = out.find_first_not_of(kBlanks);
  while (start != std::string::npos) {
    const size_t end = out.find_first_of(kBlanks, start);
    pids.push_back(out.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? end : out.find_first_not_of(kBlanks, end);
  }
  return pids;
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      fd_(other.fd_),
      done_(other.done_),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {
  other.pid_ = -1;
  other.fd_ = -1;
  other.done_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Close();
    pid_ = other.pid_;
    fd_ = other.fd_;
    done_ = other.done_;
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    other.pid_ = -1;
    other.fd_ = -1;
    other.done_ = true;
  }
  return *this;
}

Child::~Child() { Close(); }

void Child::Close() { CloseIfOpen(fd_); }

std::optional<RunResult> Child::Poll() {
  if (done_) return std::nullopt;
  RunResult result;
  if (pid_ <= 0) {
    done_ = true;
    result.error = error_;
    return result;
  }
  char buffer[4096];
  // What is there now; the pipe never fills while we keep reading it.
  while (fd_ >= 0) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      CloseIfOpen(fd_);
    } else if (errno != EINTR) {
      break;
    }
  }
  int status = 0;
  pid_t ended = 0;
  do {
    ended = waitpid(pid_, &status, WNOHANG);
  } while (ended < 0 && errno == EINTR);
  if (ended == 0) return std::nullopt;
  done_ = true;
  // Ended: what it wrote last is in the pipe unless something it started still holds it open,
  // which is not waited for.
  while (fd_ >= 0) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      CloseIfOpen(fd_);
    }
  }
  result.started = true;
  result.output = std::move(output_);
  if (ended < 0) {
    result.error = std::string("waitpid: ") + std::strerror(errno);
  } else if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  if (result.exit_code != 0 && result.error.empty()) {
    result.error =
        result.exit_code < 0 ? "signal: killed" : "exit status " + std::to_string(result.exit_code);
  }
  return result;
}

Child Start(const std::vector<std::string>& argv) {
  Child child;
  if (argv.empty() || argv[0].empty()) {
    child.error_ = "no program given";
    return child;
  }
  int out_pipe[2] = {-1, -1};
  if (!MakePipe(out_pipe)) {
    child.error_ = std::string("pipe: ") + std::strerror(errno);
    return child;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = Spawn(argv, &actions, &pid);
  CloseIfOpen(out_pipe[1]);
  if (rc != 0) {
    CloseIfOpen(out_pipe[0]);
    child.error_ = "exec: \"" + argv[0] + "\": " + std::strerror(rc);
    return child;
  }
  SetNonBlocking(out_pipe[0]);
  child.pid_ = pid;
  child.fd_ = out_pipe[0];
  return child;
}

bool StartDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (Spawn(argv, &actions, &pid) != 0) return false;

  // The child is started before we return; only the reaping happens in the background.
  try {
    std::thread([pid] { WaitForChild(pid); }).detach();
  } catch (...) {
    // Without a thread the child is reaped by nobody until we exit; it still runs.
  }
  return true;
}

}  // namespace proc
