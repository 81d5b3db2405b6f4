/*
 * Decides what becomes of an arriving envelope and keeps the state behind that decision.
 * Ledger::ingest turns away ids held by another organisation, then repeated digests or offsets,
 * then schemas that are not accepted; what passes advances the source's watermark and gains a
 * lineage entry. The order matters: the foreign check runs before checkpoint() and the seen_
 * lookup, both of which create missing entries.
 */
#include "core/ingest/delvin.hpp"

#include <algorithm>

namespace vt::ingest::delvin {

bool schema_compatible(const std::string& schema, const std::vector<std::string>& accepted, bool regulated_changed) {
  if (regulated_changed) return false;
  return std::find(accepted.begin(), accepted.end(), schema) != accepted.end();
}

std::optional<std::string> replay_refusal(bool has_authorizer, std::int64_t from, std::int64_t to,
                                          std::int64_t max_span) {
  if (!has_authorizer) return "replay must name authorized_by";
  if (to < from) return "replay to_offset must be >= from_offset";
  const std::int64_t span = to - from;
  if (span > max_span)
    return "replay span " + std::to_string(span) + " exceeds the bounded max " + std::to_string(max_span);
  return std::nullopt;
}

std::shared_ptr<Checkpoint> Ledger::checkpoint(const std::string& source_id) {
  auto& cp = checkpoints_[source_id];
  if (!cp) cp = std::make_shared<Checkpoint>(Checkpoint{source_id});
  return cp;
}

Ledger::Outcome Ledger::ingest(const EnvelopeFacts& e, bool regulated_changed) {
  auto held = stored_.find(e.envelope_id);
  if (held != stored_.end() && held->second.org_id != e.org_id)
    throw ForeignEnvelope("envelope " + e.envelope_id + " belongs to another organisation");
  auto cp = checkpoint(e.source_id);
  auto& seen = seen_[{e.org_id, e.source_id}];
  // An accepted copy is never replaced by a later refusal of the same id.
  const bool keep_accepted = held != stored_.end() && held->second.disposition == Disposition::accepted;
  auto refuse = [&](Disposition d) {
    if (!keep_accepted) stored_[e.envelope_id] = {e.org_id, d};
    return Outcome{d, !keep_accepted};
  };
  // With the watermark at 5, offset 5 or 3 is a duplicate and 7 may pass, after which 6 is one
  // too. A new source starts at -1, so offset 0 passes.
  if (seen.count(e.content_digest) || e.source_offset <= cp->watermark_offset) {
    cp->duplicates += 1;
    return refuse(Disposition::duplicate);
  }
  if (!schema_compatible(e.schema_version, schemas_, regulated_changed)) {
    cp->quarantined += 1;
    // The digest and watermark stay untouched, so the same envelope can still be accepted later.
    return refuse(Disposition::quarantined);
  }
  seen.insert(e.content_digest);
  cp->accepted += 1;
  cp->watermark_offset = e.source_offset;
  stored_[e.envelope_id] = {e.org_id, Disposition::accepted};
  lineage_.push_back({e.envelope_id, e.source_id, e.source_offset, e.content_digest});
  return {Disposition::accepted, true};
}

// Scans in acceptance order; an id that was only quarantined has no entry and gives nullopt.
std::optional<Lineage> Ledger::lineage_for(const std::string& envelope_id) const {
  for (const auto& l : lineage_)
    if (l.envelope_id == envelope_id) return l;
  return std::nullopt;
}

}  // namespace vt::ingest::delvin
