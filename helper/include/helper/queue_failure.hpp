#pragma once
// The end of a multi-threaded run whose queue lost its consumer.
//
// A send fails only once every receiver of its queue is gone, which happens when the
// consuming thread stopped on an error of its own (a writer that cannot write). That error
// is the cause the user needs to see; the failed send is only its consequence. The threads
// of one run share one `QueueFailure`: the consumer keeps its error there before it stops,
// and the first sender that fails prints the queue's message and that error, once, and ends
// the process with status 1; senders failing at the same time wait for that end.
#include <mutex>
#include <optional>
#include <string>

#include "helper/channel.hpp"

namespace helper::queue_failure {

class QueueFailure {
 public:
  // `run_failure_prefix`: the command's run-failure prefix, such as "Failed to reformat the
  // alignment: ", printed before the cause.
  explicit QueueFailure(std::string run_failure_prefix) : prefix_(std::move(run_failure_prefix)) {}

  // Keeps `error_text` as the cause of later send failures (the first one kept stays).
  void set_cause(std::string error_text);

  // Prints "Failed to send data: " and the queue's error, then the run-failure line of the
  // cause when one was kept, on standard error, and ends the process with status 1 (removing
  // the temporary output files). Only the first caller prints.
  [[noreturn]] void end_run(const channel::SendError& error);

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::optional<std::string> cause_;
  bool ending_ = false;
};

}  // namespace helper::queue_failure
