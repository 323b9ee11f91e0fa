#include "engine/host.h"

#include <algorithm>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kv::host {

#if defined(_WIN32)

unsigned usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    return static_cast<unsigned>(__builtin_popcountll(process_mask));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void name_this_thread(const char* name) {
  // SetThreadDescription (Windows 10 1607 and later) is looked up at run
  // time, so the addon still loads where it is missing.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  wchar_t wide[64];
  const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
  if (n > 0) set_description(GetCurrentThread(), wide);
}

bool write_standard_output(std::string_view text) {
  // Through the handle, not a C runtime descriptor: the addon's C runtime
  // is not Node.js's, and the handle is what both share.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  while (!text.empty()) {
    DWORD wrote = 0;
    const auto chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 20));
    if (!WriteFile(out, text.data(), chunk, &wrote, nullptr)) return false;
    text.remove_prefix(wrote);
  }
  return true;
}

void keep_module_loaded() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&keep_module_loaded)), &self);
}

void at_fork(void (*)(), void (*)(), void (*)()) {}

#else

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

bool write_standard_output(std::string_view text) {
  // Straight to the descriptor: Node owns (and may have made non-blocking)
  // file descriptor 1, so wait for room instead of failing.
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{STDOUT_FILENO, POLLOUT, 0};
      ::poll(&pfd, 1, 1000);
    } else {
      return false;
    }
  }
  return true;
}

void keep_module_loaded() {}

void at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)()) {
  pthread_atfork(prepare, in_parent, in_child);
}

#endif

}  // namespace kv::host
