// The speech services' own costs, each beside its baseline from the same run:
// text preparation and sentence splitting, and 50 pronunciation overrides,
// against the same steps in CPython's re; in-process flite per sentence
// against running the flite program once per sentence (as the Piper path
// runs its program); and synthesize()'s own cost over a bare HTTP exchange
// with a loopback peer.
//
//   build/bench/voice_bench [seconds-per-figure]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/ai/http_client.hpp"
#include "core/voice/flite_engine.hpp"
#include "core/voice/speech_synth.hpp"
#include "core/voice/speech_text_prep.hpp"
#include "loopback_listener.hpp"
#include "python_baseline.hpp"
#include "vt/subprocess.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the mean time of one call, not the minimum, just as per_op does in the Python script.
// Any callable fits, and its result must be discarded inside it. With 250 calls in 1.0 s the
// result is 4000 us.
template <class F>
double us_per_op(F&& op, double seconds) {
  long n = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  // The test comes after the call, so n is at least 1 and the division below is defined even when
  // seconds is 0 or one call outlasts the whole period.
  do {
    op();
    ++n;
  } while (Clock::now() < deadline);
  // The clock is read again because the last call usually runs past the deadline. Two calls of 0.7
  // s with a 1.0 s limit give 1.4 / 2 = 0.7 s; dividing the nominal 1.0 s would give 0.5 s.
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

// An assistant reply of about `bytes`: headings, emphasis, lists, inline code,
// paths, a table and a code block, repeated.
std::string reply(std::size_t bytes) {
  // The text gives every pattern in the Python script something to do. The path rule needs a
  // leading slash not preceded by a word character, so /var/log/app/service.log shrinks to
  // service.log while docs/guide/intro.md stays whole.
  const std::string unit =
      "## Deploying the **service**\n\nFirst, run `make install` and copy /usr/local/etc/app/config.yaml to "
      "your home. The _fast_ path is described in docs/guide/intro.md. Is it done? Yes! Then:\n\n"
      "- check the logs at /var/log/app/service.log\n- restart with `systemctl restart app`\n\n"
      "| step | time |\n|---|---|\n| build | 3 min |\n\n```bash\nsudo systemctl restart app\n```\n"
      "That is all... Ask again if the __init__ hook fails.\n\n\n\n";
  // Whole units are appended, so the result may exceed the requested size, but a table or code
  // fence is never cut in half.
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

// The first ten entries are the bare words and later ones carry their index, so i = 12 gives
// Kubernetes12. The 50 written forms must stay distinct, because the script loads them into a
// dict, where duplicates would collapse and reduce its work.
vt::voice::Pronunciations overrides50() {
  vt::voice::Pronunciations out;
  const char* words[] = {"SQL", "nginx", "Kubernetes", "kubectl", "PostgreSQL", "GIF", "JSON", "YAML", "OAuth", "SaaS"};
  for (int i = 0; i < 50; ++i)
    out.push_back({std::string(words[i % 10]) + (i < 10 ? "" : std::to_string(i)), "spoken form " + std::to_string(i), ""});
  return out;
}

// The steps depend on their order: fenced code and tables are replaced before inline code is
// unwrapped, otherwise the backticks of a fence could be taken for inline code. Overrides are
// applied one after another over the whole text, each seeing the result of the previous one. The
// output holds one mean per text under prep, in input order, and one under pron.
const char* kPython = R"PY(
import json, re, sys, time
job = json.load(sys.stdin)
CODE = re.compile(r"```[\w]*\s*\n.*?```", re.DOTALL)
INLINE = re.compile(r"`([^`]+)`")
PATH = re.compile(r"(?<!\w)[/\\](?:[\w./-]+[/\\]){2,}([\w.-]+)")
HEAD = re.compile(r"^#{1,6}\s+", re.MULTILINE)
STAR = re.compile(r"\*{1,2}([^*]+)\*{1,2}")
UNDER = re.compile(r"_{1,2}([^_]+)_{1,2}")
BULLET = re.compile(r"^[-*]\s+", re.MULTILINE)
BLANK = re.compile(r"\n{3,}")
SPLIT = re.compile(r"(?<=[.!?])\s+")
def prep(text):
    text = CODE.sub("See the code block below.", text)
    text = re.compile(r"(?:^\|.+\|$\n?)+", re.MULTILINE).sub("See the table below.\n", text)
    text = INLINE.sub(r"\1", text)
    text = PATH.sub(r"\1", text)
    text = HEAD.sub("", text)
    text = STAR.sub(r"\1", text)
    text = UNDER.sub(r"\1", text)
    text = BULLET.sub("", text)
    text = BLANK.sub("\n\n", text)
    text = text.strip()
    return [s.strip() for s in SPLIT.split(text.strip()) if s.strip()]
def apply(text, overrides):
    for w, s in overrides.items():
        text = re.sub(re.escape(w), s, text, flags=re.IGNORECASE)
    return text
def per_op(fn, seconds):
    n, start = 0, time.perf_counter()
    while True:
        fn(); n += 1
        if time.perf_counter() - start >= seconds:
            return (time.perf_counter() - start) * 1e6 / n
out = {"prep": [per_op(lambda t=t: prep(t), job["seconds"]) for t in job["texts"]]}
overrides = dict(job["overrides"])
out["pron"] = per_op(lambda: apply(job["pron_text"], overrides), job["seconds"])
print(json.dumps(out))
)PY";

// Answers a single request on the connection and then closes it, so it owns fd.
void serve_speech(int fd) {
  std::string req;
  char buf[65536];
  // Total request size in bytes, or npos until the blank line after the headers has arrived.
  // Headers of 150 bytes including that line and a 90-byte body give 240.
  std::size_t want = std::string::npos;
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
    const auto end = req.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      const auto cl = req.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". std::stoul stops at the first character that is
      // not a digit, so the headers that follow in the substring do no harm. Without the header
      // the body counts as empty.
      want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
    }
    // The body can arrive in later reads than the headers, so the reply waits until the full count
    // is in.
    if (want != std::string::npos && req.size() >= want) break;
  }
  // The declared length of 4 must match the body MP3!; change the two together.
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 4\r\n\r\nMP3!";
  (void)!write(fd, reply.data(), reply.size());
  // Only the sending side is closed here. Reading on until the peer finishes avoids a close with
  // unread input, which can make TCP reset the connection and lose the reply.
  shutdown(fd, SHUT_WR);
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  vt::bench::pin_to_one_core();

  const std::vector<std::size_t> sizes{1000, 5000, 20000, 50000};
  std::vector<std::string> texts;
  for (auto s : sizes) texts.push_back(reply(s));
  const auto overrides = overrides50();
  // Prepared once outside the timing and used by both languages, so the override figures cover
  // substitution alone on identical text.
  const std::string pron_text = vt::voice::preprocess_for_tts(reply(5000), true, {});

  nlohmann::json job = {{"seconds", seconds}, {"texts", texts}, {"pron_text", pron_text}};
  // An array of pairs keeps the order of the overrides, whereas a default nlohmann::json object
  // would sort them by key. The script's dict() keeps that order too.
  nlohmann::json pairs = nlohmann::json::array();
  for (const auto& o : overrides) pairs.push_back({o.written, o.spoken});
  job["overrides"] = pairs;
  // An empty result is allowed here: the C++ figures are still measured and the Python columns
  // show a dash.
  auto py = vt::bench::python_baseline(kPython, job, std::chrono::minutes(5));

  std::printf("microseconds per operation (lower is better); ratio = Python / C++\n");
  std::printf("%-52s %12s %12s %10s\n", "", "C++ us", "Python us", "speed-up");
  auto line = [](const char* what, double ours, std::optional<double> theirs) {
    vt::bench::result(what, ours, theirs, "us");
    if (theirs) std::printf("%-52s %12.1f %12.1f %9.1fx\n", what, ours, *theirs, *theirs / ours);
    else std::printf("%-52s %12.1f %12s %10s\n", what, ours, "-", "-");
  };
  // The index ties sizes, texts and the script's prep array together, so all three must keep the
  // same order.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string& t = texts[i];
    // Splitting is timed along with preparation because the script's prep() also ends by
    // splitting.
    const double ours = us_per_op([&] { (void)vt::voice::split_sentences(vt::voice::preprocess_for_tts(t, true, {})); },
                                  seconds);
    char label[96];
    std::snprintf(label, sizeof label, "preprocess_for_tts + split_sentences, %zu kB", sizes[i] / 1000);
    line(label, ours, py ? std::optional<double>((*py)["prep"][i].get<double>()) : std::nullopt);
  }
  const double pron = us_per_op([&] { (void)vt::voice::apply_pronunciations(pron_text, overrides); }, seconds);
  line("apply_pronunciations, 50 overrides, 5 kB", pron, py ? std::optional<double>((*py)["pron"].get<double>()) : std::nullopt);

  // Speech per short sentence: in process, and the program started per sentence.
  const std::string sentence = "The meeting starts at nine.";
  const auto flite = vt::subprocess::which("flite");
  // A writable array is needed because mkstemps replaces the six X characters in place. Its
  // argument 4 is the length of the .wav suffix to leave alone.
  char out[] = "/tmp/voice_bench_XXXXXX.wav";
  const int ofd = mkstemps(out, 4);
  // Only the reserved name matters, since the flite program opens the file by path and each run
  // reuses it.
  close(ofd);
  std::printf("%-52s %12s %12s %10s\n", "", "in process", "program", "speed-up");
  for (const char* voice : {"slt", "kal"}) {
    const double in_process = us_per_op([&] { (void)vt::voice::flite_wav(sentence, voice, 1.0); }, seconds);
    char label[96];
    std::snprintf(label, sizeof label, "flite %s, one short sentence (us)", voice);
    if (flite) {
      // Each operation includes starting a process and writing its output file, which is the cost
      // being compared with the in-process call.
      const double program =
          us_per_op([&] { vt::subprocess::run({*flite, "-voice", voice, "-t", sentence, "-o", out}); }, seconds);
      std::printf("%-52s %12.0f %12.0f %9.1fx\n", label, in_process, program, program / in_process);
      vt::bench::result(std::string(label) + ", in process against the program", in_process, program, "us");
    } else {
      std::printf("%-52s %12.0f %12s %10s\n", label, in_process, "-", "-");
    }
  }
  unlink(out);

  // synthesize() against the bare exchange it makes.
  int port = 0;
  // The listener has to be open before the URLs are built, as they contain its port.
  const int lfd = vt::bench::listen_loopback(port);
  vt::bench::accept_forever(lfd, &serve_speech);
  vt::voice::SynthSettings s;
  s.provider = "openai";
  s.api_key = "sk-bench";
  s.openai_base_url = "http://127.0.0.1:" + std::to_string(port);
  const vt::voice::SpeechSynthService service(s);
  const std::string text = "Hello there, this is a **short** answer. It has two sentences.";
  vt::ai::HttpRequest bare;
  bare.method = "POST";
  bare.url = s.openai_base_url + "/v1/audio/speech";
  bare.headers = {"Authorization: Bearer sk-bench", "Content-Type: application/json"};
  // The input is the text above with its Markdown asterisks already removed, so the bare request
  // does none of the preparation whose cost the comparison should show.
  bare.body = R"({"model": "tts-1", "input": "Hello there, this is a short answer. It has two sentences.", "voice": "sage"})";
  bare.timeout_s = 30;
  const double exchange = us_per_op([&] { (void)vt::ai::send(bare); }, seconds);
  const double whole = us_per_op([&] { (void)service.synthesize(text, "", {}); }, seconds);
  std::printf("%-52s %12s %12s %10s\n", "", "synthesize", "exchange", "overhead");
  // The overhead is a difference of two means taken one after the other: 140 us against 110 us
  // gives 30. Noise can distort it when the two are close.
  std::printf("%-52s %12.0f %12.0f %10.0f\n", "openai provider on loopback (us per call)", whole, exchange, whole - exchange);
  vt::bench::result("synthesize, openai provider on loopback, against the bare exchange", whole, exchange, "us");
  return 0;
}
