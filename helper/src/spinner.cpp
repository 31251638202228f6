#include "helper/spinner.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "helper/named_thread.hpp"

namespace helper::spinner {

namespace {

// Frames closer together than this are skipped on a terminal (a forced frame, such as
// the finished line, is always drawn).
constexpr auto kMinDrawInterval = std::chrono::milliseconds(50);

// The name of the thread that advances a steady spinner.
constexpr const char* kTickerThreadName = "progress-tick";

void replace_all(std::string& text, std::string_view key, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    text.replace(at, key.size(), value);
    at += value.size();
  }
}

Spinner::DrawSink stderr_sink() {
  return [](std::string_view line, bool final_frame) {
    // Return to the line start, clear it, draw; the finished frame ends the line.
    std::string out = "\r\x1b[2K";
    out.append(line);
    if (final_frame) out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace

std::vector<std::string> braille_ticks() {
  return {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
}

SpinnerStyle braille_style(std::string template_text) {
  return SpinnerStyle::default_spinner().with_template(std::move(template_text)).with_tick_strings(braille_ticks());
}

SpinnerStyle SpinnerStyle::default_spinner() {
  SpinnerStyle style;
  style.template_text = "{spinner} {msg}";
  style.tick_strings = {"⠁", "⠂", "⠄", "⡀", "⢀", "⠠", "⠐", "⠈", " "};
  return style;
}

SpinnerStyle SpinnerStyle::with_template(std::string text) && {
  template_text = std::move(text);
  return std::move(*this);
}

SpinnerStyle SpinnerStyle::with_tick_strings(std::vector<std::string> ticks) && {
  if (ticks.size() >= 2) tick_strings = std::move(ticks);
  return std::move(*this);
}

std::string format_elapsed_precise(std::chrono::steady_clock::duration elapsed) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  if (secs < 0) secs = 0;
  return fmt::format("{:02}:{:02}:{:02}", secs / 3600, (secs / 60) % 60, secs % 60);
}

std::string SpinnerStyle::render(std::uint64_t tick, bool finished,
                                 std::chrono::steady_clock::duration elapsed,
                                 std::uint64_t position, std::string_view message) const {
  std::string glyph;
  if (!tick_strings.empty()) {
    if (finished || tick_strings.size() == 1) {
      glyph = tick_strings.back();
    } else {
      glyph = tick_strings[tick % (tick_strings.size() - 1)];
    }
  }
  // The message goes in last so that braces inside it are never taken as placeholders.
  std::string line = template_text;
  replace_all(line, "{spinner}", glyph);
  replace_all(line, "{elapsed_precise}", format_elapsed_precise(elapsed));
  replace_all(line, "{pos}", std::to_string(position));
  replace_all(line, "{msg}", message);
  return line;
}

Spinner::Spinner(SpinnerStyle style) : style_(std::move(style)), start_(std::chrono::steady_clock::now()) {
  if (::isatty(STDERR_FILENO) == 1) {
    sink_ = stderr_sink();
    rate_limited_ = true;
    terminal_ = true;
  }
}

Spinner::Spinner(SpinnerStyle style, DrawSink sink)
    : style_(std::move(style)), sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

Spinner::~Spinner() {
  stop_ticker();
  // A spinner abandoned half way (a run that failed) is cleared from the terminal, so that
  // the error printed next starts on a clean line.
  std::lock_guard lock(mutex_);
  if (terminal_ && drawn_ && !finished_) {
    std::fputs("\r\x1b[2K", stderr);
    std::fflush(stderr);
  }
}

void Spinner::set_style(SpinnerStyle style) {
  std::lock_guard lock(mutex_);
  style_ = std::move(style);
}

void Spinner::enable_steady_tick(std::chrono::milliseconds interval) {
  stop_ticker();
  std::lock_guard lock(mutex_);
  if (finished_ || interval.count() <= 0) return;
  interval_ = interval;
  ticker_stop_ = false;
  try {
    ticker_ = named_thread::start_thread_taking_signals_in_body([this] { ticker_loop(); });
    // Named by this thread, so that it has its name however soon it is joined (CI's thread watch
    // knows it by name, see scripts/check-threads.sh).
    ::pthread_setname_np(ticker_.native_handle(), kTickerThreadName);
    steady_ = true;
  } catch (const std::system_error&) {
    // No thread to spare (a process limit): the spinner advances on changes only.
  }
}

void Spinner::ticker_loop() {
  std::unique_lock lock(mutex_);
  try {
    while (!ticker_stop_) {
      if (ticker_cv_.wait_for(lock, interval_, [this] { return ticker_stop_; })) break;
      ++tick_;
      draw_locked(false);
    }
  } catch (const std::exception&) {
    // A frame that cannot be drawn (no memory left) ends the ticking, never the process.
  }
}

void Spinner::stop_ticker() {
  {
    std::lock_guard lock(mutex_);
    ticker_stop_ = true;
    steady_ = false;
  }
  ticker_cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

void Spinner::set_message(std::string message) {
  std::lock_guard lock(mutex_);
  message_ = std::move(message);
  if (!steady_) ++tick_;
  draw_locked(false);
}

void Spinner::set_position(std::uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  if (!steady_) ++tick_;
  draw_locked(false);
}

void Spinner::inc(std::uint64_t delta) {
  std::lock_guard lock(mutex_);
  position_ += delta;
  if (!steady_) ++tick_;
  draw_locked(false);
}

void Spinner::set_progress(std::uint64_t position, std::string message) {
  std::lock_guard lock(mutex_);
  position_ = position;
  message_ = std::move(message);
  if (!steady_) ++tick_;
  draw_locked(false);
}

std::uint64_t Spinner::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

std::string Spinner::message() const {
  std::lock_guard lock(mutex_);
  return message_;
}

bool Spinner::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void Spinner::tick() {
  std::lock_guard lock(mutex_);
  ++tick_;
  draw_locked(false);
}

void Spinner::println(std::string_view line) {
  std::lock_guard lock(mutex_);
  const bool showing = terminal_ && drawn_ && !finished_;
  std::string out = showing ? "\r\x1b[2K" : "";
  out.append(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (showing) draw_locked(true);
}

void Spinner::finish_with_message(std::string message) {
  stop_ticker();
  std::lock_guard lock(mutex_);
  finish_locked(position_, std::move(message));
}

void Spinner::finish_with_progress(std::uint64_t position, std::string message) {
  stop_ticker();
  std::lock_guard lock(mutex_);
  finish_locked(position, std::move(message));
}

void Spinner::finish_locked(std::uint64_t position, std::string message) {
  if (finished_) return;
  position_ = position;
  message_ = std::move(message);
  finished_ = true;
  draw_locked(true);
}

void Spinner::draw_locked(bool force) {
  if (!sink_) return;
  if (finished_ && !force) return;
  const auto now = std::chrono::steady_clock::now();
  if (rate_limited_ && !force && last_draw_ != std::chrono::steady_clock::time_point{} &&
      now - last_draw_ < kMinDrawInterval) {
    return;
  }
  last_draw_ = now;
  drawn_ = true;
  sink_(style_.render(tick_, finished_, now - start_, position_, message_), finished_);
}

}  // namespace helper::spinner
