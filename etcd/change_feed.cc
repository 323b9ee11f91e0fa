#include "etcd/change_feed.h"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "etcd/base64.h"

namespace kv::etcd {

namespace {

// A watch waits this long for news before it asks again on a fresh
// connection (a member that stopped answering keeps its connection open).
constexpr auto kQuietLimit = std::chrono::seconds(30);
constexpr int kRetryPauseMs = 100;

std::optional<uint64_t> parse_decimal(std::string_view text) {
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

ChangeFeed::ChangeFeed(const EtcdClient& client, Layout layout, std::shared_ptr<ChangeNotifier> notifier,
                       int64_t from)
    : endpoints_(client.endpoints()),
      open_(client.opener()),
      layout_(std::move(layout)),
      notifier_(std::move(notifier)),
      next_revision_(from) {
  // The feed takes its own client for tokens because an EtcdClient serves one thread at a time;
  // the copied options still point at the same Authenticator. The thread starts last, once all it
  // reads is set.
  if (client.options().auth) token_client_ = std::make_unique<EtcdClient>(client.endpoints(), client.options());
  thread_ = std::thread([this] { run(); });
}

ChangeFeed::~ChangeFeed() {
  // Raised before the join, or the thread would not leave its loop.
  cancel_.raise();
  thread_.join();
}

void ChangeFeed::run() {
  for (size_t member = 0; !cancel_.raised(); member = (member + 1) % endpoints_.size()) {
    watch_once(endpoints_[member]);
    cancel_.wait_for(std::chrono::milliseconds(kRetryPauseMs));
  }
}

void ChangeFeed::watch_once(const Endpoint& endpoint) {
  HttpConnection connection(endpoint, open_, &cancel_);
  Json create = {{"create_request",
                  {{"key", base64_encode(layout_.begin())},
                   {"range_end", base64_encode(layout_.end())},
                   {"start_revision", std::to_string(next_revision_)},
                   {"progress_notify", true}}}};
  std::string token;
  if (token_client_) {
    auto fresh = token_client_->fresh_token({});
    if (!fresh.ok()) return;
    token = std::move(fresh).value();
  }
  auto status = connection.post_stream("/v3/watch", create.dump(), Clock::now() + kQuietLimit, token);
  if (!status.ok() || status.value() != 200) return;
  std::string pending;
  while (!cancel_.raised()) {
    auto piece = connection.next_piece(Clock::now() + kQuietLimit);
    if (!piece.ok() || !piece.value()) return;
    pending += *piece.value();
    // The gateway writes one JSON object per line.
    size_t line_end;
    // A piece can end in mid-line or hold several lines; a half line stays in `pending` until the
    // rest arrives.
    while ((line_end = pending.find('\n')) != std::string::npos) {
      Json message = Json::parse(std::string_view(pending).substr(0, line_end), nullptr, false);
      pending.erase(0, line_end + 1);
      if (message.is_discarded()) continue;
      if (!on_message(message, token)) return;
    }
    // A message that came without its newline is handled as soon as it parses; otherwise it waits.
    // The late newline then makes an empty line, which fails to parse and is skipped.
    if (pending.find_first_not_of(" \r\t") != std::string::npos) {
      Json message = Json::parse(pending, nullptr, false);
      if (!message.is_discarded()) {
        pending.clear();
        if (!on_message(message, token)) return;
      }
    }
  }
}

void ChangeFeed::own_commit(int64_t revision) {
  std::lock_guard lock(mu_);
  own_revisions_.insert(revision);
}

bool ChangeFeed::on_message(const Json& message, const std::string& token) {
  if (const auto error = message.find("error"); error != message.end()) {
    // The stream ended with an error; a refused token is replaced before
    // the next try.
    if (token_client_ && error->is_object() &&
        token_refused(error->value("grpc_code", 0), error->value("message", std::string()))) {
      token_client_->options().auth->forget(token);
    }
    return false;
  }
  const auto result_it = message.find("result");
  if (result_it == message.end()) return true;
  const Json& result = *result_it;
  if (const int64_t compacted = json_int(result, "compact_revision"); compacted > 0) {
    // What came after `next_revision_` is partly gone: start from the
    // present and let every waiter look for itself.
    const int64_t now = json_int(result.value("header", Json::object()), "revision");
    next_revision_ = std::max(compacted, now + 1);
    notifier_->notify_external_commit();
    notifier_->dequeue_signal().notify_one();
    return true;
  }
  // Every commit of data also writes the meta key with its version, in the
  // same revision: each changed key is announced under that version, so
  // that only the watches of changed keys read again. A revision whose
  // version this message does not carry wakes every watch instead.
  struct Commit {
    std::optional<uint64_t> version;
    std::vector<std::string> keys;
  };
  std::map<int64_t, Commit> commits;
  bool enqueued = false;
  const bool watched = notifier_->has_subscriptions();
  if (const auto events = result.find("events"); events != result.end() && events->is_array()) {
    std::lock_guard lock(mu_);
    for (const Json& event : *events) {
      const Json& kv = event.value("kv", Json::object());
      auto key = base64_decode(kv.value("key", std::string()));
      if (!key) continue;
      const int64_t revision = json_int(kv, "mod_revision");
      next_revision_ = std::max(next_revision_, revision + 1);
      if (own_revisions_.contains(revision)) continue;
      const bool put = event.value("type", std::string("PUT")) == "PUT";
      if (!watched) {
        // Nobody follows keys: only the queue's wake-up matters.
      } else if (const auto user_key = layout_.user_key(*key)) {
        commits[revision].keys.emplace_back(*user_key);
      } else if (put && *key == layout_.meta()) {
        auto value = base64_decode(kv.value("value", std::string()));
        if (value) commits[revision].version = parse_decimal(*value);
      }
      if (put && layout_.is_queued(*key)) enqueued = true;
      // Another open took a message (its running key is new, not renewed):
      // the queue looks at the lease deadlines again, so that the message
      // comes back soon after its lease lapses should its holder go away.
      if (put && key->starts_with(layout_.running_begin()) && json_int(kv, "version") == 1) enqueued = true;
    }
    // Revisions below the next one to come are done with.
    own_revisions_.erase(own_revisions_.begin(), own_revisions_.lower_bound(next_revision_));
  }
  bool wake_all = false;
  for (const auto& [revision, commit] : commits) {
    if (commit.keys.empty()) continue;
    if (!commit.version) {
      wake_all = true;
      continue;
    }
    const Versionstamp vs = Versionstamp::from_version(*commit.version);
    for (const std::string& key : commit.keys) notifier_->notify_key_changed(key, vs);
  }
  if (wake_all) notifier_->notify_external_commit();
  if (enqueued) notifier_->dequeue_signal().notify_one();
  return true;
}

}  // namespace kv::etcd
