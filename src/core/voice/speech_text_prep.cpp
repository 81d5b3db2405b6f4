/*
 * Turns a Markdown reply into text a speech engine can read, then cuts text into sentences. Both
 * functions share one set of compiled patterns, built on first use. The rewriting is a fixed chain
 * in which each step works on the result of the one before, ending with the pronunciation
 * overrides.
 */
#include "core/voice/speech_text_prep.hpp"

#include "vt/pytext.hpp"
#include "vt/re.hpp"

namespace vt::voice {

namespace {

struct Steps {
  vt::re::Pattern code{"```[\\w]*\\s*\\n.*?```", vt::re::DOTALL};
  vt::re::Pattern table{"(?:^\\|.+\\|$\\n?)+", vt::re::MULTILINE};
  vt::re::Pattern inline_code{"`([^`]+)`"};
  // Needs two or more directories after the leading slash: "/srv/app/notes.txt" becomes
  // "notes.txt", while "/srv/notes.txt" stays whole.
  vt::re::Pattern path{"(?<!\\w)[/\\\\](?:[\\w./-]+[/\\\\]){2,}([\\w.-]+)"};
  vt::re::Pattern heading{"^#{1,6}\\s+", vt::re::MULTILINE};
  vt::re::Pattern stars{"\\*{1,2}([^*]+)\\*{1,2}"};
  vt::re::Pattern underscores{"_{1,2}([^_]+)_{1,2}"};
  vt::re::Pattern bullet{"^[-*]\\s+", vt::re::MULTILINE};
  vt::re::Pattern blank_lines{"\\n{3,}"};
  // The lookbehind consumes only the whitespace, so "Hi. Bye!" gives "Hi." and "Bye!", and "3.5"
  // is not cut.
  vt::re::Pattern sentence_end{"(?<=[.!?])\\s+"};
};

const Steps& steps() {
  static const Steps s;
  return s;
}

}  // namespace

std::string preprocess_for_tts(std::string_view text, bool skip_code_blocks, const Pronunciations& overrides) {
  if (text.empty()) return std::string(text);
  const Steps& s = steps();
  std::string t(text);
  if (skip_code_blocks) t = s.code.sub(kCodeBlockPlaceholder, t);
  t = s.table.sub("See the table below.\\n", t);
  t = s.inline_code.sub("\\1", t);
  t = s.path.sub("\\1", t);
  t = s.heading.sub("", t);
  t = s.stars.sub("\\1", t);
  t = s.underscores.sub("\\1", t);
  t = s.bullet.sub("", t);
  t = s.blank_lines.sub("\\n\\n", t);
  t = vt::text::strip(t);
  if (!overrides.empty()) t = apply_pronunciations(t, overrides);
  return t;
}

std::vector<std::string> split_sentences(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (auto& piece : steps().sentence_end.split(vt::text::strip(text))) {
    if (!piece) continue;
    std::string p = vt::text::strip(*piece);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace vt::voice
