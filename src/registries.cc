#include "src/registries.h"

namespace kv::js {

// Leaked on purpose: registries outlive every environment and static
// destruction (worker threads may still use them at exit).
DatabaseRegistry& database_registry() {
  static auto* r = new DatabaseRegistry;
  return *r;
}
NotifierRegistry& notifier_registry() {
  static auto* r = new NotifierRegistry;
  return *r;
}
IdCounter& database_ids() {
  static auto* c = new IdCounter;
  return *c;
}
IdCounter& message_ids() {
  static auto* c = new IdCounter;
  return *c;
}
IdCounter& watch_ids() {
  static auto* c = new IdCounter;
  return *c;
}

}  // namespace kv::js
