// The entity lane ("ner"): people, places, dates, street addresses and
// e-mail addresses. One back end for the lane's whole life: a named-entity
// pipeline when one was loaded at construction, else the fallback (three
// fixed patterns and an optional gazetteer of person names).
//
// The pipeline is an interface so that the C++ core never sees the Python
// objects behind it; the binding supplies it when spaCy and an English
// pipeline load.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/detection/one_pass.hpp"
#include "core/privacy/models.hpp"

namespace vt::privacy::detection {

struct Entity {
  std::string label;  // e.g. "PERSON"
  std::string text;
  std::int64_t start = 0;  // code points, end exclusive
  std::int64_t end = 0;
};

// A loaded named-entity pipeline: the entities of a text in document order.
class EntityPipeline {
 public:
  virtual ~EntityPipeline();
  virtual std::vector<Entity> entities(std::string_view text) const = 0;
};

class EntityLane {
 public:
  static constexpr double kDefaultThreshold = 0.5;
  static constexpr double kEntityConfidence = 0.85;

  // `pipeline` null selects the fallback; otherwise `package` names it in
  // backend() ("spacy:" + package). Empty gazetteer names are ignored: an
  // empty literal occurs at every position.
  explicit EntityLane(double threshold = kDefaultThreshold, std::vector<std::string> names = {},
                      std::shared_ptr<const EntityPipeline> pipeline = nullptr, std::string package = {});

  // "fallback" or "spacy:<package>".
  const std::string& backend() const { return backend_; }
  double threshold() const { return threshold_; }
  const std::vector<std::string>& names() const { return names_; }
  bool has_pipeline() const { return pipeline_ != nullptr; }
  const std::shared_ptr<const EntityPipeline>& pipeline() const { return pipeline_; }

  // The hits of the lane's back end with confidence >= threshold. The first
  // call logs the back end at INFO.
  std::vector<DetectionHit> detect(std::string_view text) const;
  // The same, the fallback scanning only where the one-pass scan of `text`
  // found candidates.
  std::vector<DetectionHit> detect(std::string_view text, const one_pass::Candidates& candidates) const;

  // Logs the back end once per lane; later calls do nothing.
  void log_backend_once() const;
  bool logged() const { return logged_.load(); }

  // The back ends with the threshold and gazetteer given per call.
  // Fallback hits come pass by pass (e-mail, date, address, gazetteer names
  // in list order), each in text order; nothing is merged.
  static std::vector<DetectionHit> detect_fallback(std::string_view text, double threshold,
                                                   const std::vector<std::string>& names,
                                                   const one_pass::Candidates* candidates = nullptr);
  // Entities labelled PERSON, GPE, DATE or LOC, in document order.
  static std::vector<DetectionHit> detect_pipeline(const EntityPipeline& pipeline, std::string_view text,
                                                   double threshold);

  // Compiles the patterns now rather than on the first detect.
  static void warm();

 private:
  double threshold_;
  std::vector<std::string> names_;
  std::shared_ptr<const EntityPipeline> pipeline_;
  std::string backend_;
  mutable std::atomic<bool> logged_{false};
};

}  // namespace vt::privacy::detection
