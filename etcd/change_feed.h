// ChangeFeed: one etcd watch over a whole database, on a thread of its
// own, turned into the notifier's signals: a change of a key's record
// raises that key's cell to the version of its commit (the watch streams
// of that key read it again), a message put into the queue wakes a
// waiting consumer. Commits that the engine owning the
// feed made itself (and announced itself) are passed over.
//
// The watch follows on from the last revision it saw when it has to start
// again (a member went away: the next is tried); if that revision is gone
// (compacted), it starts from the present and raises both signals, since
// whatever it missed may have been either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "engine/change_notifier.h"
#include "etcd/byte_stream.h"
#include "etcd/client.h"
#include "etcd/layout.h"

namespace kv::etcd {

class ChangeFeed {
 public:
  // Watches from revision `from` on.
  ChangeFeed(const EtcdClient& client, Layout layout, std::shared_ptr<ChangeNotifier> notifier, int64_t from);
  // Stops the watch and waits for its thread.
  ~ChangeFeed();
  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;

  // The owner committed at `revision` and has announced its changes.
  void own_commit(int64_t revision);

 private:
  void run();
  // One watch on one member, until it fails or the feed stops.
  void watch_once(const Endpoint& endpoint);
  // Handles one message of the watch stream; false when the stream has
  // failed (a token refused, for one).
  bool on_message(const Json& message, const std::string& token);

  std::vector<Endpoint> endpoints_;
  StreamOpener open_;
  // With a user: a client of the same cluster, for fresh tokens.
  std::unique_ptr<EtcdClient> token_client_;
  Layout layout_;
  std::shared_ptr<ChangeNotifier> notifier_;
  int64_t next_revision_;  // the feed thread's own
  std::mutex mu_;
  std::set<int64_t> own_revisions_;  // guarded by mu_; those not yet seen
  Cancel cancel_;
  std::thread thread_;
};

}  // namespace kv::etcd
