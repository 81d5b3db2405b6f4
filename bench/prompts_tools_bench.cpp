// The prompt template rendered with every section set, and help search over
// a corpus of 200 sections, each beside the same work in plain Python
// (CPython 3.12 as a child process, pinned to the same core), in one run.
// Rendering is shown against two Python forms: one that prepares and
// compiles the template on every call, as the library's Python form does,
// and one that holds the compiled template, as ours does. With the template
// held, both sides mostly copy text, so that ratio is the smaller one.
//
//   build/bench/prompts_tools_bench [seconds-per-figure]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ai/prompts/library.hpp"
#include "core/ai/tools/guide_lookup.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace help = vt::ai::help;

// Returns calls per second. The clock is read once per batch of ten calls, which spreads its cost
// over them, and the ten warm-up calls are left out of the count. The script's rate() follows the
// same scheme, so the two sides' figures compare like with like.
double per_second(double seconds, const std::function<void()>& op) {
  for (int i = 0; i < 10; ++i) op();  // warm-up
  std::size_t done = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  // The time is tested after a batch, so even a `seconds` of 0 gives ten timed calls and a nonzero
  // count.
  do {
    for (int i = 0; i < 10; ++i) op();
    done += 10;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(done) / elapsed;
}

// A prompt of realistic size: every section set.
nlohmann::json sample_fields() {
  std::string data;
  for (int i = 0; i < 60; ++i)
    data += "Section L." + std::to_string(i) + ": The offeror shall describe its approach to item " + std::to_string(i) +
            " and cite the paragraph of the PWS it answers.\n";
  // These keys are used twice: main reads them to fill PromptFields, and the Python renderer looks
  // them up by the names in the template. A key the template names but this object lacks would
  // render as empty text in Python.
  return {{"role", "You are a senior capture manager for federal proposals."},
          {"instruction", "Extract every requirement and map it to the evaluation factors."},
          {"formatting_instruction", "Return valid JSON only.\n\nStrictly conform to the provided schema."},
          {"final_instruction", "Double-check every citation before answering."},
          {"data", data},
          {"context", "Agency: Department of Examples. Set-aside: small business."},
          {"examples", "{\"requirement\": \"...\", \"factor\": \"M.2\"}"}};
}

// 200 sections from 20 product pages, with shared and rare words.
std::vector<help::Section> sample_corpus() {
  // Ten topics over 200 sections put each in 20 headings, a share of 0.10. That is under the 0.35
  // above which the script's search cuts a word's weight to 0.25. "work" stands in every heading,
  // so it is cut.
  const char* topics[] = {"connections", "opportunity studio", "compliance matrix", "proposal volumes", "pricing",
                          "past performance", "knowledge base", "deck builder", "verification gate", "approvals"};
  std::vector<help::Section> out;
  for (int i = 0; i < 200; ++i) {
    std::string topic = topics[i % 10];
    std::string body;
    // Twelve sentences make every body longer than the 1200 characters at which the script cuts an
    // excerpt, so the comparison covers the cut too. The item numbers of two sections don't
    // overlap: section 0 has 0 to 11, section 1 has 13 to 24.
    for (int j = 0; j < 12; ++j)
      body += "The " + topic + " page lets you configure item " + std::to_string(i * 13 + j) +
              " of the workflow; the project life cycle moves it forward. ";
    // Every seventh section (0, 7, 14 and so on) carries the source name that the script's search
    // multiplies by 1.5. The others are named page0 to page19 by i / 10.
    out.push_back({i % 7 == 0 ? "Veltrane_UI_Revamp_Guide" : "page" + std::to_string(i / 10),
                   "How " + topic + " work " + std::to_string(i), body});
  }
  return out;
}

// The second query exercises ties. No section holds the token "lifecycle", and "project" is in
// every body, so in the script each section scores 5 * 0.25 = 1.25, or 1.875 with the source
// weight. The stable sort then returns sections 0, 7 and 14.
const std::vector<std::string> kQueries = {"How do connections work?", "what is the project lifecycle",
                                           "compliance matrix verification gate", "pricing of past performance volumes"};

// Reads one JSON job on stdin and prints one JSON object with three rates and the outputs to
// check. parse() splits on a pattern with a single capture group, so even parts are text and odd
// parts are tags; an `if` pushes its child list on the stack and `endif` pops it. query_tokens()
// drops stop words and also joins neighbours at weight 2.0: "How do connections work?" becomes
// connections, work and connectionswork.
constexpr const char* kPythonScript = R"PY(
import json, re, sys, textwrap, time
job = json.load(sys.stdin)
seconds, fields, corpus, queries = job["seconds"], job["fields"], [tuple(s) for s in job["corpus"]], job["queries"]

def rate(op):
    for _ in range(10): op()
    done, start = 0, time.perf_counter()
    while True:
        for _ in range(10): op()
        done += 10
        elapsed = time.perf_counter() - start
        if elapsed >= seconds: return done / elapsed

# The same renderer in plain Python: parsed once, values inserted once.
TAG = re.compile(r"(\{\{-?\s*\w+\s*-?\}\}|\{%-?\s*(?:if \w+|endif)\s*-?%\})")
def parse(src):
    root, stack, trim = [], None, False
    stack = [root]
    for i, part in enumerate(TAG.split(src)):
        if i % 2 == 0:
            if trim: part = part.lstrip()
            trim = False
            if part: stack[-1].append(("t", part))
            continue
        if "-" == part[2:3] and stack[-1] and stack[-1][-1][0] == "t":
            stack[-1][-1] = ("t", stack[-1][-1][1].rstrip())
        trim = part[-3:-2] == "-"
        word = part.strip("{}%- ").split()
        if part.startswith("{{"):
            stack[-1].append(("v", word[0]))
        elif word[0] == "if":
            node = ("i", word[1], [])
            stack[-1].append(node); stack.append(node[2])
        else:
            stack.pop()
    return root
def render(nodes, values, out):
    for n in nodes:
        if n[0] == "t": out.append(n[1])
        elif n[0] == "v": out.append(str(values.get(n[1], "")))
        elif values.get(n[1]): render(n[2], values, out)
TEMPLATE = parse(textwrap.dedent(job["template"]).strip())
def render_prompt():
    out = []
    render(TEMPLATE, fields, out)
    return "".join(out)
def render_prompt_prepared_per_call():
    # What the library's Python form does on every call: dedent, strip, compile, render.
    out = []
    render(parse(textwrap.dedent(job["template"]).strip()), fields, out)
    return "".join(out)

STOP = set("the a an in on of to for and or is are was be what how why do does did me my your you i we it its this that these with can could would tell about show explain please".split())
WORD = re.compile("[a-z0-9]+")
def tokens(t): return WORD.findall(t.lower())
def query_tokens(q):
    c = [t for t in tokens(q) if t not in STOP]
    m = [a + b for a, b in zip(c, c[1:])]
    return c + m, {x: 2.0 for x in m}
def score(qt, heading, body, w):
    if not qt: return 0.0
    h = set(tokens(heading)); counts = {}
    for t in tokens(body): counts[t] = counts.get(t, 0) + 1
    s = 0.0
    for t in qt:
        x = w.get(t, 1.0)
        if t in h: s += 5.0 * x
        s += min(counts.get(t, 0), 5) * x
    return s
def search(q, k=3):
    qt, w = query_tokens(q)
    if not corpus or not qt: return []
    if len(corpus) >= 4:
        for t in set(qt):
            df = sum(1 for _, h, b in corpus if t in set(tokens(h)) or t in set(tokens(b)))
            if df / len(corpus) > 0.35: w[t] = 0.25
    ranked = []
    for src, h, b in corpus:
        sw = 1.5 if src == "Veltrane_UI_Revamp_Guide" else 1.0
        ranked.append((score(qt, h, b, w) * sw, sw, src, h, b))
    ranked.sort(key=lambda r: (r[0], r[1]), reverse=True)
    out = []
    for r in ranked[:max(1, min(int(k), 8))]:
        if r[0] <= 0: break
        out.append({"source": r[2], "section": r[3], "excerpt": r[4][:1200]})
    return out
counter = [0]
def one_search():
    counter[0] += 1
    return search(queries[counter[0] % len(queries)])
print(json.dumps({"render": rate(render_prompt), "render_per_call": rate(render_prompt_prepared_per_call), "search": rate(one_search),
                  "check_render": render_prompt(), "check_search": [search(q) for q in queries]}))
)PY";

constexpr int kLabel = 44;

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Has to come before the child is started below, because a child takes over the affinity its
  // parent has at that moment.
  vt::bench::pin_to_one_core();

  const nlohmann::json fields = sample_fields();
  const auto corpus = sample_corpus();
  nlohmann::json corpus_json = nlohmann::json::array();
  // Three strings in braces become a JSON array, in the order source, heading, body that the
  // script unpacks by position.
  for (const auto& s : corpus) corpus_json.push_back({s.source, s.heading, s.body});
  // The child times three figures of `seconds` each. The limit allows four such spans plus a
  // minute for start-up and the checks: 64 s at the default of 1 s. Without a result `python` is
  // empty and the C++ figures are still printed.
  const auto python = vt::bench::python_baseline(
      kPythonScript,
      {{"seconds", seconds}, {"fields", fields}, {"corpus", corpus_json}, {"queries", kQueries},
       {"template", vt::prompts::prompt_template_source()}},
      std::chrono::milliseconds(static_cast<long>(seconds * 4000 + 60000)));

  // The values are matched to the members by position, and `data` comes before `final_instruction`
  // here, unlike in sample_fields().
  vt::prompts::PromptFields f{fields["role"], fields["instruction"], fields["formatting_instruction"], fields["data"],
                              fields["final_instruction"].get<std::string>(), fields["context"].get<std::string>(),
                              fields["examples"].get<std::string>()};
  // Adding up the result sizes gives every timed call a use, so the work can't be dropped as dead
  // code; the exit status reads the sum at the end.
  std::size_t sink = 0;
  const double render = per_second(seconds, [&] { sink += vt::prompts::render_prompt(f).size(); });
  std::size_t q = 0;
  // The increment comes first, so the run starts at query 1 and cycles through all four, as the
  // script's counter does.
  const double search = per_second(seconds, [&] { sink += help::search(kQueries[++q % kQueries.size()], 3, corpus).size(); });

  std::printf("operations per second, one core (%.1f s per figure)\n", seconds);
  vt::bench::header(kLabel);
  auto py = [&](const char* key) -> std::optional<double> {
    if (!python) return std::nullopt;
    return (*python)[key].get<double>();
  };
  // The same C++ rate stands in this row and the next; only the Python form it is divided by
  // changes.
  vt::bench::row(kLabel, "render prompt, Python preparing per call", render, py("render_per_call"));
  vt::bench::row(kLabel, "render prompt, Python holding the template", render, py("render"));
  vt::bench::row(kLabel, "help search, 200 sections", search, py("search"));

  // Compares outputs outside the timed loops, so the ratios are known to be for equal work: the
  // whole prompt, and the top three results of each query.
  if (python) {
    bool agree = (*python)["check_render"] == vt::prompts::render_prompt(f);
    for (std::size_t i = 0; i < kQueries.size(); ++i) {
      nlohmann::json ours = nlohmann::json::array();
      // Each result is rebuilt with the keys the script uses. Key order doesn't matter, since
      // nlohmann::json compares objects by their contents, but the order of the results does.
      for (const auto& r : help::search(kQueries[i], 3, corpus))
        ours.push_back({{"source", r.section->source}, {"section", r.section->heading}, {"excerpt", help::excerpt(r.section->body)}});
      agree = agree && (*python)["check_search"][i] == ours;
    }
    std::printf("outputs agree with Python's: %s\n", agree ? "yes" : "NO");
  }
  return sink == 0 ? 1 : 0;
}
