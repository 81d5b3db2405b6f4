// Governed ingestion ledger: per-source checkpoints and watermarks, seen
// content digests, lineage and the disposition of every envelope id. It
// holds identifiers, offsets and digests only, never content.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vt::ingest::delvin {

enum class Disposition { pending, accepted, quarantined, duplicate, dead_letter };

struct Checkpoint {
  std::string source_id;
  std::int64_t watermark_offset = -1;
  std::int64_t accepted = 0;
  std::int64_t quarantined = 0;
  std::int64_t duplicates = 0;
};

struct Lineage {
  std::string envelope_id, source_id;
  std::int64_t source_offset;
  std::string content_digest;
};

struct EnvelopeFacts {
  std::string envelope_id, source_id, org_id, content_digest, schema_version;
  std::int64_t source_offset;
};

// Another organisation's envelope id: refused before any state changes.
struct ForeignEnvelope : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool schema_compatible(const std::string& schema, const std::vector<std::string>& accepted, bool regulated_changed);
// The refusal message of a replay request, or nullopt when it is acceptable.
std::optional<std::string> replay_refusal(bool has_authorizer, std::int64_t from, std::int64_t to,
                                          std::int64_t max_span);

class Ledger {
 public:
  explicit Ledger(std::vector<std::string> accepted_schemas) : schemas_(std::move(accepted_schemas)) {}

  struct Outcome {
    Disposition disposition;
    bool store;  // false: the id's accepted copy stays as it is
  };
  Outcome ingest(const EnvelopeFacts& e, bool regulated_changed);
  std::shared_ptr<Checkpoint> checkpoint(const std::string& source_id);
  std::optional<Lineage> lineage_for(const std::string& envelope_id) const;
  const std::vector<std::string>& accepted_schemas() const { return schemas_; }
  const std::vector<Lineage>& lineage() const { return lineage_; }

 private:
  struct Stored {
    std::string org_id;
    Disposition disposition;
  };
  std::vector<std::string> schemas_;
  std::unordered_map<std::string, std::shared_ptr<Checkpoint>> checkpoints_;
  // Seen digests per organisation and source: one org's history says nothing about another's.
  std::map<std::pair<std::string, std::string>, std::unordered_set<std::string>> seen_;
  std::vector<Lineage> lineage_;
  std::unordered_map<std::string, Stored> stored_;
};

}  // namespace vt::ingest::delvin
