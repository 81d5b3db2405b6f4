// The redactor at the language-model boundary: detection hits of the
// prompt-privacy service become sealed placeholders on the way out (a
// confident classification or CUI marking refuses the prompt instead), and
// the kept anonymisation records put the values back into what comes in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/crypto/cipher_policy.hpp"
#include "core/privacy/anonymizer.hpp"
#include "core/privacy/models.hpp"
#include "vt/errors.hpp"

namespace vt::privacy {

inline constexpr const char* kMarkingBlockedMessage =
    "CUI/classification marking detected; prompt blocked at the LLM boundary (prompt_privacy.block_on_marking).";
inline constexpr const char* kMasterKeyVar = "VT_PROMPT_PRIVACY_MASTER_KEY";
inline constexpr const char* kMasterKeyMissingMessage =
    "prompt_privacy.boundary requires VT_PROMPT_PRIVACY_MASTER_KEY: without it every worker derives random keys "
    "and de-anonymization breaks across processes/restarts (fail-closed by design).";

// A confident marking was found; the prompt must not leave.
class VT_API MarkingBlockedError : public vt::RuntimeError {
 public:
  MarkingBlockedError() : vt::RuntimeError(kMarkingBlockedMessage) {}
  ~MarkingBlockedError() override;
};

// What the redactor asks of the prompt-privacy service.
class RedactionService {
 public:
  virtual ~RedactionService();
  virtual std::vector<DetectionHit> detect(const std::string& text) = 0;
  // The service's sealing (its engine's seal) and placeholder key (its keys'
  // hmac_key), read at every redaction.
  virtual Sealer sealer() = 0;
  virtual std::string placeholder_key() = 0;
  virtual std::string deanonymize(const std::string& text, const AnonymizationRecord& record) = 0;
  // True when deanonymize is exactly privacy::deanonymize under the engine
  // that sealed: a record none of whose placeholders is in the text then
  // leaves it unchanged, and inject may skip that record.
  virtual bool plain_deanonymize() const { return false; }
  // The engine behind sealer(), when it is one of this process: the values
  // are then sealed by it directly and kept compact.
  virtual const crypto::CipherPolicy* sealing_engine() const { return nullptr; }
};

// A service over a CipherPolicy of this process and a detector.
class EngineService : public RedactionService {
 public:
  using Detector = std::function<std::vector<DetectionHit>(const std::string& text)>;
  EngineService(Detector detector, std::shared_ptr<const crypto::CipherPolicy> engine);

  std::vector<DetectionHit> detect(const std::string& text) override { return detector_(text); }
  Sealer sealer() final;
  std::string placeholder_key() override { return engine_->keys().hmac_key(); }
  std::string deanonymize(const std::string& text, const AnonymizationRecord& record) override;
  bool plain_deanonymize() const override { return true; }
  const crypto::CipherPolicy* sealing_engine() const override { return engine_.get(); }

 private:
  Detector detector_;
  std::shared_ptr<const crypto::CipherPolicy> engine_;
};

class PrivacyRedactor {
 public:
  static constexpr std::int64_t kMaxRecords = 256;
  static constexpr double kDefaultThreshold = 0.9;

  struct Kept {
    std::string key;  // 32 hex digits of a fresh uuid4
    std::shared_ptr<const AnonymizationRecord> record;
  };

  explicit PrivacyRedactor(std::shared_ptr<RedactionService> service, bool block_on_marking = true,
                           double marking_block_threshold = kDefaultThreshold);

  const std::shared_ptr<RedactionService>& service() const { return service_; }
  bool block_on_marking() const { return block_on_marking_; }
  double threshold() const { return threshold_; }

  // Empty text: returned as it is, the service is not asked. Otherwise one
  // detect; with blocking on, a MARKING hit at or above the threshold raises
  // MarkingBlockedError and nothing is kept. Every other hit is anonymized
  // (markings stay in the text), the record is kept at the newest end and the
  // oldest are dropped beyond `max_records`.
  std::string redact(const std::string& text, std::int64_t max_records = kMaxRecords);

  // Every kept record, newest first, each deanonymize seeing the text the one
  // before gave. The records are walked as they stood when inject began.
  std::string inject(const std::string& text) const;

  // The kept records, oldest first.
  std::vector<Kept> records() const;

 private:
  struct Entry {
    std::uint64_t seq;
    Kept kept;
  };

  std::string inject_plain(std::string text) const;

  std::shared_ptr<RedactionService> service_;
  bool block_on_marking_;
  double threshold_;

  mutable std::shared_mutex mutex_;  // guards everything below
  std::deque<Entry> records_;
  std::uint64_t next_seq_ = 0;
  // Placeholder -> seqs of the kept records that hold it, ascending. Kept
  // only for a plain service, whose inject walks just those records.
  // The oldest record leaves from the front of every list it is in: `head`
  // moves past it, and the list is compacted once half of it is gone, so a
  // placeholder held by many records costs no shift per redaction.
  struct Holders {
    std::vector<std::uint64_t> seqs;
    std::size_t head = 0;
    std::size_t size() const { return seqs.size() - head; }
    const std::uint64_t* begin() const { return seqs.data() + head; }
    const std::uint64_t* end() const { return seqs.data() + seqs.size(); }
    void pop_front() {
      if (++head * 2 >= seqs.size()) {
        seqs.erase(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
      }
    }
  };
  std::unordered_map<std::string, Holders, PlaceholderHash, std::equal_to<>> holders_;
};

}  // namespace vt::privacy
