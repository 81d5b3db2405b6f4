// The prompt renderer, dedent, help cutting and tokenising against CPython's
// own textwrap and re, the corpus cache and the shared tool-name list.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/ai/builtin_tools.hpp"
#include "core/ai/prompts/library.hpp"
#include "core/ai/prompts/template.hpp"
#include "core/ai/tools/guide_lookup.hpp"
#include "python_oracle.hpp"

namespace help = vt::ai::help;
using nlohmann::json;
using vt::prompts::Template;

namespace {

// Reads the cases from the JSON file named in argv[1] and writes one answer per case, in order, to
// argv[2]. In cut, a section runs from the end of its heading to the start of the next one; both
// parts are stripped, and a section with a blank body is dropped.
const char* kOracle = R"PY(
import json, re, sys, textwrap
cases = json.load(open(sys.argv[1]))
heading = re.compile(r"^##+\s+(.*)$", re.M)
def cut(text):
    found = list(heading.finditer(text))
    out = []
    for i, m in enumerate(found):
        end = found[i + 1].start() if i + 1 < len(found) else len(text)
        body = text[m.end():end].strip()
        if body:
            out.append([m.group(1).strip(), body])
    return out
json.dump({
    "dedent": [textwrap.dedent(t) for t in cases["dedent"]],
    "tokens": [re.findall("[a-z0-9]+", t.lower()) for t in cases["tokens"]],
    "cut": [cut(t) for t in cases["cut"]],
}, open(sys.argv[2], "w"))
)PY";

TEST(PromptsTools, AgreesWithCPython) {
  const std::vector<std::string> dedent_cases = {
      "  a\n    b\n  c", "\ta\n  b", "  a\n\n  b\n", "   \n  x\n", "  x\n \t\n  y", "no indent\n  b", "", "\n",
      "    {\n      \"a\": 1\n    }\n", "  a\r\n  b"};
  // The literals are split after \x9f and \xaa because a hex escape would swallow the following e
  // as another digit. U+212A lowers to a plain k, giving "kelvin", while U+0130 lowers to i plus a
  // combining dot, giving "i" and "stanbul".
  const std::vector<std::string> token_cases = {"Project-Life_cycle", "Stra\xc3\x9f" "e CAF\xc3\x89 2E",
                                                "\xe2\x84\xaa" "elvin \xc4\xb0stanbul", "a1b2 __ x", ""};
  // The heading pattern's \s+ can cross line ends, so in the second case "##" takes "span" as its
  // heading and "body" as its body. "## Empty" has no body and vanishes. An indented "##" stays
  // body text.
  const std::vector<std::string> cut_cases = {
      "intro\n## A\nbody a\n### B\nbody b\n",
      "##\n\nspan\nbody\n## Empty\n## Last\n  x  ",
      "# one\n## Two \t \nline\n  ## indented\nmore\n",
      "## T\r\nbody\r\n## U\r\n",
      "no headings at all",
  };
  const json py = vt_test::run_python_json(kOracle, {{"dedent", dedent_cases}, {"tokens", token_cases}, {"cut", cut_cases}});
  for (std::size_t i = 0; i < dedent_cases.size(); ++i)
    EXPECT_EQ(vt::prompts::dedent(dedent_cases[i]), py["dedent"][i].get<std::string>()) << dedent_cases[i];
  for (std::size_t i = 0; i < token_cases.size(); ++i)
    EXPECT_EQ(help::tokens(token_cases[i]), py["tokens"][i].get<std::vector<std::string>>()) << token_cases[i];
  for (std::size_t i = 0; i < cut_cases.size(); ++i) {
    // Starting from an explicit array makes a text without headings compare as [] and not null.
    // The label "L" is not compared.
    json ours = json::array();
    for (const auto& s : help::cut_sections("L", cut_cases[i])) ours.push_back({s.heading, s.body});
    EXPECT_EQ(ours, py["cut"][i]) << cut_cases[i];
  }
}

TEST(PromptsTools, TemplateTrimsAndSubstitutesOnce) {
  // The newline after the if tag is kept, while a dash eats all whitespace on its side. The value
  // "{{ y }}" must come out verbatim, not be expanded again.
  Template t("A\n{% if x %}\nX={{ x }}\n{% endif -%}\n  B {{- y -}}  C");
  EXPECT_EQ(t.render({{"x", {"{{ y }}", true}}, {"y", {"Y", true}}}), "A\n\nX={{ y }}\nBYC");
  EXPECT_EQ(t.render({}), "A\nBC");
  EXPECT_EQ(t.names(), (std::vector<std::string>{"x", "y"}));
  // The flag beside the text decides the condition: a is empty but true, so its block is kept.
  Template nested("{% if a %}a{% if b %}b{% endif %}{% endif %}");
  EXPECT_EQ(nested.render({{"a", {"", true}}, {"b", {"", false}}}), "a");
  // Each of these must already fail in the constructor, before any render.
  for (const char* bad : {"{% if a %}", "{% endif %}", "{{ }}", "{{ a b }}", "{% else %}", "{# c #}", "{{ a", "{% if a == 'x' %}{% endif %}"})
    EXPECT_THROW(Template{bad}, vt::ValueError) << bad;
}

TEST(PromptsTools, PromptLayoutEndsWithOneNewline) {
  // An absent field and an empty one must both leave out their section, along with its blank line.
  vt::prompts::PromptFields f{"R", "I", "F", "D", std::nullopt, std::string(""), std::nullopt};
  const std::string out = vt::prompts::render_prompt(f);
  EXPECT_EQ(out, "<system_role>\nR\n</system_role>\n\n<instructions>\nI\n</instructions>\n\n"
                 "<formatting_requirements>\nF\n</formatting_requirements>\n\n"
                 "<solicitation_document>\nD\n</solicitation_document>\n");
}

class TempDir {
 public:
  // The process id separates concurrent runs, but two instances alive in one process would share a
  // directory, and the first destructor would remove it for both.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("vt-help-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path_ / name) << text;
    return (path_ / name).string();
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PromptsTools, CorpusCacheIsLruOfFourAndSafeAcrossThreads) {
  TempDir dir;
  help::corpus_cache().clear();
  std::vector<help::CorpusKey> keys;
  for (int i = 0; i < 6; ++i) keys.push_back({{"file", dir.write("f" + std::to_string(i) + ".md", "## H\nbody " + std::to_string(i))}});
  // Holding this pointer keeps the first corpus alive after eviction, so its address can't be
  // reused and the later inequality check means something.
  auto first = help::corpus_cache().load(keys[0]);
  EXPECT_EQ(help::corpus_cache().load(keys[0]).get(), first.get());  // served from the cache
  for (int i = 1; i < 5; ++i) help::corpus_cache().load(keys[i]);
  EXPECT_EQ(help::corpus_cache().size(), 4u);
  EXPECT_NE(help::corpus_cache().load(keys[0]).get(), first.get());  // evicted, read again

  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Six keys compete for four slots and each thread clears the cache four times, so loads race
  // with eviction. Comparing the body with the key's number catches a corpus returned for the
  // wrong key.
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = help::corpus_cache().load(keys[(t + i) % 6]);
        if (c->size() != 1 || c->front().body != "body " + std::to_string((t + i) % 6)) ++bad;
        if (i % 50 == 0) help::corpus_cache().clear();
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(help::corpus_cache().size(), 4u);
  help::corpus_cache().clear();
}

TEST(PromptsTools, NonRegularFilesAreNeverOpened) {
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe").string();
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // loader that opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(help::load_corpus_uncached({{"file", fifo}}), vt::OSError);
  EXPECT_THROW(help::load_corpus_uncached({{"file", dir.path().string()}}), vt::OSError);
  EXPECT_TRUE(help::load_corpus_uncached({{"file", (dir.path() / "missing.md").string()}})->empty());
  EXPECT_FALSE(help::names_regular_file(fifo));
  EXPECT_FALSE(help::names_regular_file(dir.path().string()));
  EXPECT_TRUE(help::names_regular_file(dir.write("a.md", "x")));
}

TEST(PromptsTools, RegistryKeepsNamesDistinctUnderThreads) {
  auto& names = vt::ai::allowed_tool_names();
  const auto before = names.snapshot();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([t] {
      // Each thread registers all ten names ten times from its own offset; thread 1 starts at
      // cpp_tool_7. Duplicates therefore collide across threads, yet only ten entries may remain.
      for (int i = 0; i < 100; ++i)
        vt::ai::platform_tools().register_tool("cpp_tool_" + std::to_string((t * 7 + i) % 10), std::make_shared<int>(i));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(vt::ai::platform_tools().snapshot().size(), 10u);
  EXPECT_EQ(names.size(), before.size() + 10);
  // The reset must also take the ten names back out of the shared list, which the next check
  // compares with the earlier snapshot.
  vt::ai::platform_tools().reset();
  EXPECT_EQ(names.snapshot(), before);
}

}  // namespace
