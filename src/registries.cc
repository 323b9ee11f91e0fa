#include "src/registries.h"

namespace kv::js {

namespace {
// Leaked on purpose: registries and counters outlive every environment and
// static destruction (worker threads may still use them at exit). `Tag`
// tells apart singletons of the same type.
template <class T, int Tag = 0>
T& process_wide() {
  static auto* instance = new T;
  return *instance;
}
}  // namespace

DatabaseRegistry& database_registry() { return process_wide<DatabaseRegistry>(); }
MessageRegistry& message_registry() { return process_wide<MessageRegistry>(); }
WatchRegistry& watch_registry() { return process_wide<WatchRegistry>(); }
IdCounter& database_ids() { return process_wide<IdCounter, 0>(); }
IdCounter& message_ids() { return process_wide<IdCounter, 1>(); }
IdCounter& watch_ids() { return process_wide<IdCounter, 2>(); }

}  // namespace kv::js
