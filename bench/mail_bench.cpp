// The mail code against plain Python in one run: composing a message (text +
// HTML, three 100 KB and one 10 MB attachment) beside the email package;
// SMTP sends per second to a local C++ sink beside smtplib; a 10 MB Graph
// sendMail body beside base64 + json.dumps (with our peak memory); a
// 500-account token cache round trip beside json.
//
//   build/bench/mail_bench [seconds-per-figure]
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/auth/identity_client.hpp"
#include "core/integrations/email/graph_mail.hpp"
#include "core/integrations/email/mail_relay.hpp"
#include "loopback_listener.hpp"
#include "python_baseline.hpp"
#include "vt/base64.hpp"
#include "vt/json.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Calls `op` back to back until the deadline and returns calls per second. The test comes after
// the call, so even an `op` longer than `seconds` runs once. The clock is read again for the
// division, so the overrun of the last call counts: with 1 s allowed and 0.4 s per call, three
// calls end at 1.2 s and give 3 / 1.2 = 2.5.
template <class F>
double per_second(F&& op, double seconds) {
  long n = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  do {
    op();
    ++n;
  } while (Clock::now() < deadline);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Repeatable pseudo-random bytes: the same `n` and `seed` give the same string on each run. Each
// byte is bits 7 to 14 of a product, so with seed 0 byte 0 is 0x00 and byte 1 is 0xF3. The Python
// script uses the same formula for its first 4096 bytes.
std::string filler(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 7);
  return s;
}

// A relay that takes everything: 250 to each command, 354 to DATA.
void sink(int fd) {
  // Replies are a few bytes each; without TCP_NODELAY the kernel could hold them back and the send
  // rate would measure that delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would end
  // the whole benchmark process.
  auto put = [fd](const char* s) { return ::send(fd, s, std::strlen(s), MSG_NOSIGNAL) >= 0; };
  // In SMTP the server speaks first, so this greeting goes out before anything is read.
  put("220 sink ESMTP\r\n");
  std::string buf;
  bool data = false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // A chunk can hold several lines or end in the middle of one. This loop answers each complete
    // line in order, which the PIPELINING offer below relies on, and leaves the unfinished tail in
    // `buf` for the next recv.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl + 1);
      buf.erase(0, nl + 1);
      if (data) {
        // The comparison includes the CRLF, so a body line that merely starts with a dot does not
        // end the message. Other body lines are dropped without a reply.
        if (line == ".\r\n") {
          data = false;
          put("250 queued\r\n");
          continue;
        }
        continue;
      }
      if (line.rfind("EHLO", 0) == 0 || line.rfind("ehlo", 0) == 0) {
        // A dash after the code marks a continued reply; the line with a space is the last one.
        put("250-sink\r\n250-PIPELINING\r\n250 SIZE 100000000\r\n");
      } else if (line.rfind("DATA", 0) == 0 || line.rfind("data", 0) == 0) {
        // From the next line on, input is message text, even if it looks like a command.
        data = true;
        put("354 go\r\n");
      } else if (line.rfind("QUIT", 0) == 0 || line.rfind("quit", 0) == 0) {
        put("221 bye\r\n");
        ::close(fd);
        return;
      } else {
        put("250 ok\r\n");
      }
    }
  }
  ::close(fd);
}

// The process's highest resident size so far, in kilobytes on Linux. It is a high-water mark that
// does not fall when memory is freed, so a difference of two readings shows only growth beyond the
// earlier peak.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// The Python half. It reads its job from stdin, times five figures with the same do-then-check
// loop as `per_second`, and prints one JSON object whose keys `main` looks up. Both attachment
// sizes are multiples of 4096, so its repeated block fills them exactly, with no zero tail.
const char* kPython = R"PY(
import base64, json, smtplib, sys, time
from email.message import EmailMessage
job = json.load(sys.stdin); s = job["seconds"]
def rate(f):
    n = 0; t = time.perf_counter(); end = t + s
    while True:
        f(); n += 1
        if time.perf_counter() >= end: break
    return n / (time.perf_counter() - t)
def filler(n, seed):
    return bytes(((i * 2654435761 + seed) >> 7) & 0xff for i in range(min(n, 4096))) * (n // 4096) + bytes(n % 4096)
small = [filler(100 * 1024, k) for k in range(3)]
big = filler(10 * 1024 * 1024, 7)
def compose(atts):
    m = EmailMessage()
    m["Subject"] = "Quarterly report"; m["From"] = "noreply@example.com"; m["To"] = "a@example.org, b@example.org"
    m["X-Mailer"] = "Veltrane"; m["Message-ID"] = "<1.2.3@example.com>"
    m.set_content("Plain text body\n" * 50)
    m.add_alternative("<p>HTML body</p>\n" * 50, subtype="html")
    for i, a in enumerate(atts):
        m.add_attachment(a, maintype="application", subtype="octet-stream", filename="f%d.bin" % i)
    return m.as_bytes()
out = {"compose_small": rate(lambda: compose(small)), "compose_big": rate(lambda: compose(small + [big]))}
port = job["port"]
msg = compose([])
def one():
    with smtplib.SMTP("127.0.0.1", port) as c:
        c.sendmail("noreply@example.com", ["a@example.org"], msg)
out["smtp"] = rate(one)
env = {"message": {"subject": "s", "toRecipients": [{"emailAddress": {"address": "a@x.org"}}],
       "body": {"contentType": "Text", "content": "t"}, "attachments": []}, "saveToSentItems": True}
def graph():
    env["message"]["attachments"] = [{"@odata.type": "#microsoft.graph.fileAttachment", "name": "big.bin",
        "contentType": "application/octet-stream", "contentBytes": base64.b64encode(big).decode()}]
    return json.dumps(env)
out["graph"] = rate(graph)
cache = open(job["cache"]).read()
out["cache"] = rate(lambda: json.dumps(json.loads(cache), indent=4))
print(json.dumps(out))
)PY";

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.0;
  // Comes before the accept thread is created, because a new Linux thread inherits the CPU
  // affinity of its creator.
  vt::bench::pin_to_one_core();
  int port = 0;
  const int lfd = vt::bench::listen_loopback(port);
  vt::bench::accept_forever(lfd, &sink);

  // Sums the result sizes and feeds the exit code, so the built strings count as used and the
  // compiler cannot drop the work.
  std::size_t sink_bytes = 0;
  vt::email::GraphEnvelopeIn genv;
  genv.subject = "s";
  genv.to = {"a@x.org"};
  genv.text_body = "t";
  vt::email::GraphAttachmentIn gatt;
  gatt.name = "big.bin";
  gatt.content = filler(10 * 1024 * 1024, 7);
  genv.attachments.push_back(gatt);
  // Graph is measured first, before larger work can raise the peak and hide its growth. The
  // attachment and its copy in `genv` already exist here, so they belong to the baseline.
  const long rss_before = peak_rss_kb();
  const double graph =
      per_second([&] { sink_bytes += vt::email::graph_payload_json(genv).size(); }, seconds);
  const long rss_growth_kb = peak_rss_kb() - rss_before;

  vt::email::EnvelopeIn env;
  env.to = {"a@example.org", "b@example.org"};
  env.subject = "Quarterly report";
  // Same text and same 50 repeats as `compose` in the Python script.
  for (int i = 0; i < 50; ++i) {
    env.text_body += "Plain text body\n";
    env.html_body += "<p>HTML body</p>\n";
  }
  vt::email::RelaySettings settings;
  settings.host = "127.0.0.1";
  settings.port = port;
  settings.from_address = "noreply@example.com";
  for (int k = 0; k < 3; ++k) {
    vt::email::AttachmentIn a;
    a.filename = "f" + std::to_string(k) + ".bin";
    a.content = filler(100 * 1024, k);
    env.attachments.push_back(std::move(a));
  }
  const double compose_small =
      per_second([&] { sink_bytes += vt::email::build_relay_message(env, settings).as_bytes().size(); }, seconds);
  vt::email::EnvelopeIn big_env = env;
  vt::email::AttachmentIn big;
  big.filename = "big.bin";
  big.content = filler(10 * 1024 * 1024, 7);
  big_env.attachments.push_back(big);
  const double compose_big =
      per_second([&] { sink_bytes += vt::email::build_relay_message(big_env, settings).as_bytes().size(); }, seconds);

  // Built once outside the timing, like `msg` in Python, so the figure covers `transmit` and not
  // composing.
  vt::email::EnvelopeIn plain = env;
  plain.attachments.clear();
  const std::string message = vt::email::build_relay_message(plain, settings).as_bytes();
  const double smtp = per_second(
      [&] { vt::email::transmit(settings, message, "noreply@example.com", {"a@example.org"}, {}); }, seconds);


  vt::auth::TokenCache cache;
  for (int i = 0; i < 500; ++i) {
    // A distinct uid per account; it goes into both `client_info` and the id token's claims, so
    // the two agree.
    const std::string uid = "uid-" + std::to_string(i);
    const std::string info = vt::base64::encode("{\"uid\":\"" + uid + "\",\"utid\":\"tenant\"}", vt::base64::Alphabet::url_safe);
    const std::string claims = vt::base64::encode(
        "{\"tid\":\"tenant\",\"oid\":\"" + uid + "\",\"preferred_username\":\"user" + std::to_string(i) + "@x.org\"}",
        vt::base64::Alphabet::url_safe);
    vt::auth::Json reply = {{"access_token", filler(1200, i).substr(0, 0) + std::string(1200, 'a')},
                            {"refresh_token", std::string(800, 'r')}, {"expires_in", 3600},
                            {"scope", "User.Read Mail.Read"}, {"client_info", info},
                            {"id_token", "e30." + claims + ".sig"}};
    cache.add(reply, "client", "login.microsoftonline.com", "tenant", {"User.Read"}, 1.7e9);
  }
  // The same text is parsed by the C++ loop and, through the file below, by Python.
  const std::string text = cache.serialize();
  const char* tmp = std::getenv("TMPDIR");
  const std::string cache_path = std::string(tmp ? tmp : "/tmp") + "/vt-mail-bench-cache.json";
  if (FILE* f = std::fopen(cache_path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const double cache_rate = per_second(
      [&] {
        // A new cache on each pass, so no pass starts with entries from the one before.
        vt::auth::TokenCache c;
        c.deserialize(text);
        sink_bytes += c.serialize().size();
      },
      seconds);

  // Python gets the port of the sink running in this process, so both SMTP clients talk to the
  // same server.
  nlohmann::json job = {{"seconds", seconds}, {"port", port}, {"cache", cache_path}};
  auto py = vt::bench::python_baseline(kPython, job, std::chrono::milliseconds(600000));
  // Empty when there is no baseline or it lacks the key, so the C++ figures do not depend on
  // Python having run.
  auto get = [&](const char* k) -> std::optional<double> {
    if (!py || !py->contains(k)) return std::nullopt;
    return (*py)[k].get<double>();
  };
  std::printf("operations per second (one core); ratio = C++ / Python\n");
  vt::bench::header(44);
  vt::bench::row(44, "compose text+HTML, 3 x 100 KB", compose_small, get("compose_small"));
  vt::bench::row(44, "compose text+HTML, 3 x 100 KB + 10 MB", compose_big, get("compose_big"));
  vt::bench::row(44, "SMTP sends to a local sink", smtp, get("smtp"));
  vt::bench::row(44, "Graph sendMail body, 10 MB attachment", graph, get("graph"));
  vt::bench::row(44, "token cache round trip, 500 accounts", cache_rate, get("cache"));
  // Kilobytes to megabytes, then relative to the 10 MB attachment: a growth of 15360 KB prints as
  // 15.0 MB and 1.50x.
  std::printf("peak memory growth building the 10 MB body: %.1f MB (%.2fx the attachment)\n", rss_growth_kb / 1024.0,
              rss_growth_kb / 1024.0 / 10.0);
  // Removed only after the Python run, which opens this file. Setting VT_KEEP_CACHE leaves it in
  // place.
  if (!std::getenv("VT_KEEP_CACHE")) std::remove(cache_path.c_str());
  return sink_bytes == 0;
}
