#pragma once
// A one-line terminal spinner drawn on standard error.
//
// The line is built from a template with the placeholders {spinner} (the current tick
// string), {elapsed_precise} (hh:mm:ss since creation), {pos} (the position) and {msg}
// (the message). Without a steady tick the spinner advances one tick whenever its
// message or position changes; with a steady tick a background thread advances and
// redraws it at a fixed interval. Finishing shows the last tick string and ends the
// line. Nothing is drawn when standard error is not a terminal.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace helper::spinner {

// The braille tick strings used by the command spinners; the last one marks a
// finished spinner.
std::vector<std::string> braille_ticks();

struct SpinnerStyle {
  std::string template_text = "{spinner} {msg}";
  std::vector<std::string> tick_strings;  // at least two entries; the last is the finished glyph

  // The facility's default style: template "{spinner} {msg}", plain default ticks.
  static SpinnerStyle default_spinner();

  SpinnerStyle with_template(std::string text) &&;
  SpinnerStyle with_tick_strings(std::vector<std::string> ticks) &&;

  // Renders one line. `tick` indexes the non-final tick strings (wrapping); `finished`
  // selects the final one.
  std::string render(std::uint64_t tick, bool finished, std::chrono::steady_clock::duration elapsed,
                     std::uint64_t position, std::string_view message) const;
};

// The style of the command spinners: the braille tick strings with the given template.
SpinnerStyle braille_style(std::string template_text);


// hh:mm:ss of a duration (hours not wrapped at 24).
std::string format_elapsed_precise(std::chrono::steady_clock::duration elapsed);

class Spinner {
 public:
  // Receives each drawn frame: the line text and whether it is the final (finished) one.
  using DrawSink = std::function<void(std::string_view line, bool final_frame)>;

  // Draws on standard error when it is a terminal, otherwise stays hidden.
  explicit Spinner(SpinnerStyle style);
  // Draws every frame to `sink` (no rate limit); for tests and other targets.
  Spinner(SpinnerStyle style, DrawSink sink);
  ~Spinner();

  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void set_style(SpinnerStyle style);
  void enable_steady_tick(std::chrono::milliseconds interval);
  void set_message(std::string message);
  void set_position(std::uint64_t position);
  void inc(std::uint64_t delta);
  // Sets the position and the message together, as one change: every frame, a steady tick's
  // included, shows either both old values or both new ones.
  void set_progress(std::uint64_t position, std::string message);
  std::uint64_t position() const;
  std::string message() const;
  bool is_finished() const;

  // Advances one tick and redraws.
  void tick();
  // Writes a line to standard error above the spinner: a spinner drawn on the terminal is
  // cleared first and drawn again below the line.
  void println(std::string_view line);
  // Stops the steady tick, sets the message and draws the finished line.
  void finish_with_message(std::string message);
  // Stops the steady tick, sets the position and the message and draws the finished line.
  void finish_with_progress(std::uint64_t position, std::string message);

 private:
  void stop_ticker();
  void finish_locked(std::uint64_t position, std::string message);
  void draw_locked(bool force);
  void ticker_loop();

  mutable std::mutex mutex_;
  SpinnerStyle style_;
  DrawSink sink_;
  bool rate_limited_ = false;
  bool terminal_ = false;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::uint64_t tick_ = 0;
  std::uint64_t position_ = 0;
  std::string message_;
  bool finished_ = false;
  bool steady_ = false;

  std::chrono::milliseconds interval_{0};
  std::condition_variable ticker_cv_;
  bool ticker_stop_ = false;
  std::thread ticker_;
};

}  // namespace helper::spinner
