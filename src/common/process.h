// Running other programs. Programs are found through PATH and inherit the environment and the
// working folder; a child's standard input is the null device unless input is given. A program
// that is missing or cannot be started is an ordinary failed result.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace proc {

enum class Capture {
  kNone,      // standard output and error go to the null device
  kStdout,    // standard output is captured, standard error goes to the null device
  kCombined,  // standard output and error are captured together, in the order written
  kSeparate,  // standard output in `output`, standard error apart in `error_output`
};

struct RunResult {
  bool started = false;      // false when the program could not be started at all
  int exit_code = -1;        // the exit status; -1 when the child ended by a signal
  std::string output;        // what was captured
  std::string error_output;  // standard error, with Capture::kSeparate only
  std::string error;         // why it failed to start or ended badly, for messages

  bool Succeeded() const { return started && exit_code == 0; }
};

// Why a run failed, for messages: the first line of its error output (or, when that is empty,
// of its output), trimmed; else why it could not start or how it ended. The text is the
// program's own: escape it before it reaches a terminal or a log.
std::string FailureReason(const RunResult& run);

// The process identifiers a search such as pgrep printed, separated by white space, in output
// order. A failed search (which includes pgrep's "nothing matched") finds none, whatever it
// printed.
std::vector<std::string> ListedPids(const RunResult& search);

// Runs argv[0] with the given arguments and waits for it to end. `input`, when given, is
// written to the child's standard input, which is then closed.
RunResult Run(const std::vector<std::string>& argv, Capture capture = Capture::kNone,
              const std::optional<std::string>& input = std::nullopt);

// A program left running while the caller goes on (an alert that waits for its user), its
// standard output and error captured together. Only this child is ever waited for, by its PID,
// and never blocking: a wait for any child would take another part's. Move-only; dropping one
// still running leaves the program running (it is reaped when this process ends).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Why it could not be started.
  const std::string& error() const { return error_; }

  // Collects what the program wrote so far; once it has ended, reaps it and gives its result
  // (then nothing more). Never blocks. A child that could not start answers its failure at once.
  std::optional<RunResult> Poll();

 private:
  friend Child Start(const std::vector<std::string>& argv);
  void Close();

  int pid_ = -1;
  int fd_ = -1;
  bool done_ = false;
  std::string output_;
  std::string error_;
};

// Starts argv[0] with standard input on the null device and returns at once; see Child.
Child Start(const std::vector<std::string>& argv);

// Starts argv[0] (an absolute or relative path, or a name found through PATH) with all three
// standard streams on the null device and returns at once; a background thread waits for the
// child so that it never lingers as a zombie. Returns false when it could not be started.
bool StartDetached(const std::vector<std::string>& argv);

}  // namespace proc
