#include "helper/named_thread.hpp"

#include <pthread.h>

#include <string_view>

#include "helper/errors.hpp"
#include "helper/logger.hpp"

namespace helper::named_thread {

std::string SpawnError::message() const { return helper::errors::os_error_text(code); }

namespace detail {

void apply_thread_name(const std::string& name) {
  helper::logger::set_thread_name(name);
  // The kernel keeps at most 15 bytes of a thread name; cut at a character boundary.
  std::string os_name = name.substr(0, 15);
  while (!os_name.empty() && (static_cast<unsigned char>(os_name.back()) & 0xC0) == 0x80) os_name.pop_back();
  if (!os_name.empty() && (static_cast<unsigned char>(os_name.back()) & 0x80) != 0) os_name.pop_back();
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

void report_failure(const std::string& name, std::exception_ptr error) noexcept {
  std::string what = "unknown error";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "thread '%s' panicked: %s\n", name.c_str(), what.c_str());
  std::fflush(stderr);
}

}  // namespace detail
}  // namespace helper::named_thread
