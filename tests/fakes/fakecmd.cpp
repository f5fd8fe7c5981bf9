// One stand-in for every macOS command the programs run. It is installed under each command's
// name (a link to this program); it records the call and answers from the rules a test wrote.
//
//   $FAKE_DIR/calls.log      one line per call: name, then each argument, tab-separated, with
//                            backslash, tab and line break escaped as \\ \t \n (one append write)
//   $FAKE_DIR/rules/<name>   the answers for that command, blocks separated by a line "--":
//       args: <glob>         matched (fnmatch) against the arguments joined by single blanks;
//                            a block without it matches any call
//       stdout: <text>       printed to standard output (\n \t \\ escapes; repeatable)
//       stderr: <text>       printed to standard error (repeatable)
//       exit: <n>            exit status (default 0); "exit: run" exits as the last run did
//       sleep-ms: <n>        pause before answering
//       times: <n>           the block answers at most n calls, then later blocks are tried
//       run: <shell text>    run with /bin/sh -c, the call's arguments as $1, $2, ...
//   The first block that matches answers; with none, the fake prints nothing and exits 0.
//   $FAKE_DIR/stdin/<name>   when this file exists, the call's standard input is appended to it.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ReadAll(const std::string& path, bool* ok) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  *ok = fd >= 0;
  if (fd < 0) return data;
  char buffer[8192];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
  close(fd);
  return data;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Rule {
  bool has_glob = false;
  std::string glob;
  std::string out;
  std::string err;
  int exit_code = 0;
  bool exit_from_runs = false;
  long sleep_ms = 0;
  long times = -1;
  std::vector<std::string> runs;
};

std::vector<Rule> ParseRules(const std::string& text) {
  std::vector<Rule> rules(1);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "--") {
      rules.emplace_back();
      continue;
    }
    size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string value = line.substr(colon + 2);
    Rule& rule = rules.back();
    if (key == "args") {
      rule.has_glob = true;
      rule.glob = value;
    } else if (key == "stdout") {
      rule.out += Unescape(value);
    } else if (key == "stderr") {
      rule.err += Unescape(value);
    } else if (key == "exit") {
      rule.exit_from_runs = value == "run";
      rule.exit_code = std::atoi(value.c_str());
    } else if (key == "sleep-ms") {
      rule.sleep_ms = std::atol(value.c_str());
    } else if (key == "times") {
      rule.times = std::atol(value.c_str());
    } else if (key == "run") {
      rule.runs.push_back(value);
    }
  }
  return rules;
}

// Counts the uses of a limited block; the lock keeps parallel calls from sharing one use.
bool TakeUse(const std::string& dir, const std::string& name, size_t index, long times) {
  std::string path = dir + "/state/" + name + "." + std::to_string(index);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return true;
  flock(fd, LOCK_EX);
  char buffer[32] = {0};
  ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  long used = n > 0 ? std::atol(buffer) : 0;
  bool allowed = used < times;
  if (allowed) {
    std::string text = std::to_string(used + 1);
    if (ftruncate(fd, 0) == 0) {
      ssize_t written = pwrite(fd, text.data(), text.size(), 0);
      (void)written;
    }
  }
  flock(fd, LOCK_UN);
  close(fd);
  return allowed;
}

int RunShell(const std::string& script, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sh"));
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(script.c_str()));
    argv.push_back(const_cast<char*>("fake"));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv("/bin/sh", argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);

  const char* dir_env = std::getenv("FAKE_DIR");
  if (dir_env == nullptr || *dir_env == '\0') {
    (void)std::fprintf(stderr, "fake %s: FAKE_DIR is not set\n", name.c_str());
    return 127;
  }
  std::string dir = dir_env;

  std::string line = Escape(name);
  for (const auto& arg : args) line += "\t" + Escape(arg);
  line += "\n";
  int log = open((dir + "/calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    WriteAll(log, line);
    close(log);
  }

  bool has_stdin_sink = false;
  std::string sink = dir + "/stdin/" + name;
  if (access(sink.c_str(), F_OK) == 0) {
    has_stdin_sink = true;
    std::string input;
    char buffer[8192];
    ssize_t n;
    while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0) input.append(buffer, n);
    int fd = open(sink.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      WriteAll(fd, input);
      close(fd);
    }
  }
  (void)has_stdin_sink;

  bool ok = false;
  std::string text = ReadAll(dir + "/rules/" + name, &ok);
  if (!ok) return 0;
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];

  std::vector<Rule> rules = ParseRules(text);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (rule.has_glob && fnmatch(rule.glob.c_str(), joined.c_str(), 0) != 0) continue;
    if (rule.times >= 0 && !TakeUse(dir, name, i, rule.times)) continue;
    if (rule.sleep_ms > 0) usleep(static_cast<useconds_t>(rule.sleep_ms) * 1000);
    int status = 0;
    for (const auto& script : rule.runs) status = RunShell(script, args);
    WriteAll(STDOUT_FILENO, rule.out);
    WriteAll(STDERR_FILENO, rule.err);
    if (!rule.exit_from_runs) return rule.exit_code;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return 0;
}
