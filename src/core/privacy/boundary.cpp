#include "core/privacy/boundary.hpp"

#include <algorithm>
#include <mutex>
#include <queue>
#include <unordered_set>

#include "core/privacy/deanonymizer.hpp"
#include "core/privacy/detection/rule_matcher.hpp"
#include "vt/digest.hpp"

namespace vt::privacy {

MarkingBlockedError::~MarkingBlockedError() = default;
RedactionService::~RedactionService() = default;

EngineService::EngineService(Detector detector, std::shared_ptr<const crypto::CipherPolicy> engine)
    : detector_(std::move(detector)), engine_(std::move(engine)) {}

Sealer EngineService::sealer() {
  return [engine = engine_](const std::string& value, SensitiveKind kind) { return engine->seal(value, kind); };
}

std::string EngineService::deanonymize(const std::string& text, const AnonymizationRecord& record) {
  const crypto::CipherPolicy& engine = *engine_;
  return privacy::deanonymize(text, record, [&](const vt::json::Value& sealed) { return engine.reverse(sealed); });
}

namespace {

std::string record_key() {
  std::string id = vt::digest::uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Calls f(placeholder) for each default-form placeholder in text.
template <class F>
void each_placeholder(std::string_view text, F&& f) {
  for (std::size_t pos = text.find(kPlaceholderPrefix); pos != std::string_view::npos;
       pos = text.find(kPlaceholderPrefix, pos + 1)) {
    const std::string_view window = text.substr(pos, kPlaceholderLength);
    if (is_placeholder(window)) f(window);
  }
}

}  // namespace

PrivacyRedactor::PrivacyRedactor(std::shared_ptr<RedactionService> service, bool block_on_marking,
                                 double marking_block_threshold)
    : service_(std::move(service)), block_on_marking_(block_on_marking), threshold_(marking_block_threshold) {}

std::string PrivacyRedactor::redact(const std::string& text, std::int64_t max_records) {
  if (text.empty()) return text;
  detection::take_skipped_rules();
  std::vector<DetectionHit> hits = service_->detect(text);
  std::vector<std::string> skipped = detection::take_skipped_rules();
  if (block_on_marking_) {
    for (const DetectionHit& hit : hits)
      if (hit.kind == SensitiveKind::Marking && hit.confidence >= threshold_) throw MarkingBlockedError();
  }
  std::vector<DetectionHit> sealable;
  sealable.reserve(hits.size());
  for (DetectionHit& hit : hits)
    if (hit.kind != SensitiveKind::Marking) sealable.push_back(std::move(hit));
  const crypto::CipherPolicy* engine = service_->sealing_engine();
  AnonymizationRecord made = engine ? anonymize(text, sealable, *engine, service_->placeholder_key())
                                    : anonymize(text, sealable, service_->sealer(), service_->placeholder_key());
  made.skipped_rules = std::move(skipped);
  auto record = std::make_shared<const AnonymizationRecord>(std::move(made));

  const bool indexed = service_->plain_deanonymize();
  std::string key = record_key();
  std::vector<std::shared_ptr<const AnonymizationRecord>> dropped;  // freed after the lock is released
  std::unique_lock lock(mutex_);
  const std::uint64_t seq = next_seq_++;
  if (indexed)
    record->sealed.each_key([&](std::string_view placeholder) {
      auto holder = holders_.find(placeholder);
      if (holder == holders_.end()) holder = holders_.emplace(std::string(placeholder), Holders{}).first;
      holder->second.seqs.push_back(seq);
    });
  records_.push_back({seq, {std::move(key), record}});
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(max_records, 0));
  while (records_.size() > limit) {
    const Entry& oldest = records_.front();
    if (indexed) {
      oldest.kept.record->sealed.each_key([&](std::string_view placeholder) {
        auto holder = holders_.find(placeholder);
        if (holder == holders_.end()) return;
        // The oldest record's seq is the front of every list it is in.
        Holders& seqs = holder->second;
        if (seqs.size() && *seqs.begin() == oldest.seq) seqs.pop_front();
        if (!seqs.size()) holders_.erase(holder);
      });
    }
    dropped.push_back(std::move(records_.front().kept.record));
    records_.pop_front();
  }
  lock.unlock();
  return record->anonymized_text;
}

std::string PrivacyRedactor::inject(const std::string& text) const {
  if (text.empty()) return text;
  if (service_->plain_deanonymize()) return inject_plain(text);
  std::vector<std::shared_ptr<const AnonymizationRecord>> snapshot;
  {
    std::shared_lock lock(mutex_);
    snapshot.reserve(records_.size());
    for (const Entry& e : records_) snapshot.push_back(e.kept.record);
  }
  std::string out = text;
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) out = service_->deanonymize(out, **it);
  return out;
}

// The walk of inject() restricted to the records that can change the text.
// A record changes it only through a placeholder present at its turn, and of
// the records holding a present placeholder the newest comes first: so for
// each placeholder in the text only its newest holder not yet walked is
// queued. After every record the text's placeholders are taken again (when
// the text changed) and their next holders queued, which covers values that
// failed to open and restored values that bring older placeholders.
//
// The records are those kept when inject began; the lock is held only to
// read the store, never while a record is opened (opening may log, and the
// log goes to the host).
std::string PrivacyRedactor::inject_plain(std::string text) const {
  std::vector<std::shared_ptr<const AnonymizationRecord>> kept;
  std::uint64_t first = 0;
  {
    std::shared_lock lock(mutex_);
    if (records_.empty()) return text;
    // A reply holding no kept placeholder is returned as it is, before any
    // record is taken.
    bool held = false;
    for (std::size_t pos = text.find(kPlaceholderPrefix); pos != std::string::npos && !held;
         pos = text.find(kPlaceholderPrefix, pos + 1)) {
      const std::string_view window = std::string_view(text).substr(pos, kPlaceholderLength);
      held = is_placeholder(window) && holders_.find(window) != holders_.end();
    }
    if (!held) return text;
    first = records_.front().seq;
    kept.reserve(records_.size());
    for (const Entry& e : records_) kept.push_back(e.kept.record);
  }
  const std::uint64_t end = first + kept.size();
  std::uint64_t below = end;  // records at or above have been walked
  std::priority_queue<std::uint64_t> pending;
  std::unordered_set<std::uint64_t> queued;
  std::vector<std::vector<std::uint64_t>> present;  // holders of each placeholder in the text, ascending
  auto scan = [&] {
    present.clear();
    std::shared_lock lock(mutex_);
    each_placeholder(text, [&](std::string_view placeholder) {
      auto holder = holders_.find(placeholder);
      if (holder == holders_.end()) return;
      std::vector<std::uint64_t> seqs;
      for (std::uint64_t seq : holder->second)
        if (seq >= first && seq < end) seqs.push_back(seq);
      if (!seqs.empty()) present.push_back(std::move(seqs));
    });
  };
  auto enqueue = [&] {
    for (const auto& seqs : present) {
      auto it = std::lower_bound(seqs.begin(), seqs.end(), below);
      if (it == seqs.begin()) continue;
      const std::uint64_t seq = *std::prev(it);
      if (queued.insert(seq).second) pending.push(seq);
    }
  };
  scan();
  enqueue();
  while (!pending.empty()) {
    below = pending.top();
    pending.pop();
    std::string next = service_->deanonymize(text, *kept[below - first]);
    if (next != text) {
      text = std::move(next);
      scan();
    }
    enqueue();
  }
  return text;
}

std::vector<PrivacyRedactor::Kept> PrivacyRedactor::records() const {
  std::shared_lock lock(mutex_);
  std::vector<Kept> out;
  out.reserve(records_.size());
  for (const Entry& e : records_) out.push_back(e.kept);
  return out;
}

}  // namespace vt::privacy
