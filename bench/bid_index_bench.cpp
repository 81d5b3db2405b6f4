// The domain search index client against a local cluster stand-in, in one
// run:
//   1. NDJSON of 10,000 opportunities: built by the client (documents and
//      bytes per second) beside Python's json building the same lines;
//   2. the bulk write end to end: the client from Python dicts, beside
//      Python's json + urllib sending the same body;
//   3. value coercion per record (_json_safe + _flatten through the module)
//      beside the same rules in plain Python;
//   4. the client's own cost of one write: body, path and request set-up,
//      measured as a write minus a bare request of the same bytes on the same
//      keep-alive session.
//
//   build/bench/bid_index_bench [records=10000] [seconds-per-figure=2]
// PYTHONPATH must hold build/python (scripts/env.sh sets it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"
#include "core/ai/http_client.hpp"
#include "core/integrations/bid_index_service.hpp"
#include "vt/subprocess.hpp"
#include "python_baseline.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vt::bidx::Json;

// Elapsed time in seconds. The steady clock never steps back, so the timed loops below can compare
// this with a limit and are sure to end.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A keep-alive HTTP/1.1 responder: every request gets a small JSON reply;
// a bulk request gets one item per action line.
class Server {
 public:
  // The order matters: accept_forever needs the open descriptor, and url() builds its address from
  // port_, which starts at 0 and is handed to listen_loopback first.
  Server() {
    fd_ = vt::bench::listen_loopback(port_);
    vt::bench::accept_forever(fd_, &serve);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection until the peer closes it or a read or write fails. buf outlives each
  // request, so bytes read past the end of one request become the start of the next.
  static void serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      // Offset of the blank line that ends the headers; the body starts 4 bytes later, after the
      // two line breaks.
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      // A request without the header counts as having no body. The test against head_end keeps the
      // same words inside a body from being read as a header, and 16 skips the name, colon and
      // space. The spelling must match exactly.
      std::size_t length = 0;
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < head_end) length = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      // The body may arrive in several reads. With head_end at 120 and a length of 50, the loop
      // waits until buf holds 174 bytes.
      while (buf.size() < head_end + 4 + length) {
        ssize_t n = read(c, chunk, sizeof chunk);
        if (n <= 0) return (void)close(c);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      std::string body = buf.substr(head_end + 4, length);
      // Has to be decided before the erase below removes the request line; 11 is the length of the
      // compared text.
      const bool bulk = buf.compare(0, 11, "POST /_bulk") == 0;
      // Drops exactly this request and keeps whatever the peer has already sent of the next one.
      buf.erase(0, head_end + 4 + length);
      std::string reply = "{\"result\":\"created\"}";
      if (bulk) {
        // Each document takes two lines, an action and its source, and every line ends in a
        // newline. 10,000 documents give 20,000 newlines and so 10,000 reply items.
        std::size_t lines = 0;
        for (char ch : body) lines += ch == '\n';
        reply = "{\"took\":1,\"errors\":false,\"items\":[";
        for (std::size_t i = 0; i < lines / 2; ++i) reply += i ? ",{\"index\":{\"status\":201}}" : "{\"index\":{\"status\":201}}";
        reply += "]}";
      }
      // The length tells the client where the reply ends, so it can reuse the connection without
      // waiting for a close.
      std::string out = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(reply.size()) + "\r\n\r\n" + reply;
      if (write(c, out.data(), out.size()) < 0) return (void)close(c);
    }
  }
  int fd_;
  int port_ = 0;
};

// The same record as rec(i) in the Python script below, with dates and tags already in the form
// that flatten gives them there. Change both together, or the two sides no longer write the same
// documents.
Json opportunity(int i) {
  Json r = Json::object();
  r["id"] = "opp-" + std::to_string(i);
  r["org_id"] = "org-" + std::to_string(i % 7);
  r["title"] = "Radar sustainment and field engineering support, lot " + std::to_string(i);
  r["description"] = "Provide depot-level repair, spares and on-site engineering for the fleet's radar systems. "
                     "Caf\u00e9 annex included.";
  r["agency"] = "DEPT OF DEFENSE";
  r["naics"] = "541330";
  r["set_aside"] = "SBA";
  r["type"] = "solicitation";
  r["psc"] = "J058";
  r["place_of_performance_state"] = "VA";
  // The half keeps the value a fraction for every i, so each record makes the writer format a real
  // float.
  r["estimated_value"] = 1250000.5 + i;
  r["active"] = true;
  r["posted_date"] = "2024-03-05T14:07:09+00:00";
  r["response_deadline"] = "2024-04-05";
  r["tags"] = Json::array({"radar", "depot", "engineering"});
  return r;
}

// Takes the server URL, record count and seconds per figure as arguments, and prints one JSON
// object whose keys main reads by name. rate() calls its function once untimed, then repeats it
// until the time is up and divides the items done by the real elapsed time. py_send rebuilds the
// body on every call, so its figure covers building as well as sending. The flatten figures use
// the first 1,000 records at most.
constexpr const char* kPython = R"PY(
import datetime as dt, decimal, json, sys, time, urllib.request
url, n, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
from core.integrations.bid_index_service import BidIndexService

def rec(i):
    return {"id": "opp-%d" % i, "org_id": "org-%d" % (i % 7),
            "title": "Radar sustainment and field engineering support, lot %d" % i,
            "description": "Provide depot-level repair, spares and on-site engineering for the fleet's radar systems. Caf\u00e9 annex included.",
            "agency": "DEPT OF DEFENSE", "naics": "541330", "set_aside": "SBA", "type": "solicitation", "psc": "J058",
            "place_of_performance_state": "VA", "estimated_value": 1250000.5 + i, "active": True,
            "posted_date": dt.datetime(2024, 3, 5, 14, 7, 9, tzinfo=dt.timezone.utc), "response_deadline": dt.date(2024, 4, 5),
            "tags": ("radar", "depot", "engineering")}

def json_safe(v):
    if v is None or isinstance(v, (str, int, float, bool)):
        return v
    if isinstance(v, (dt.datetime, dt.date, dt.time)):
        return v.isoformat()
    if isinstance(v, dict):
        return {str(k): json_safe(x) for k, x in v.items()}
    if isinstance(v, (list, tuple, set)):
        return [json_safe(x) for x in v]
    if isinstance(v, bytes):
        return v.decode("utf-8", errors="replace")
    return str(v)

def flatten(r):
    return {k: json_safe(v) for k, v in r.items()}

def ndjson(records):
    lines = []
    for r in records:
        lines.append(json.dumps({"index": {"_index": "pursuva-opportunities", "_id": str(r.get("id", ""))}}))
        lines.append(json.dumps(flatten(r)))
    return "\n".join(lines) + "\n"

def rate(fn, count):
    fn()
    done, t0 = 0, time.perf_counter()
    while True:
        fn(); done += count
        el = time.perf_counter() - t0
        if el >= seconds:
            return done / el

records = [rec(i) for i in range(n)]
body = ndjson(records)
out = {"py_ndjson_docs_per_s": rate(lambda: ndjson(records), n), "ndjson_bytes": len(body.encode())}

def py_send():
    req = urllib.request.Request(url + "/_bulk", data=ndjson(records).encode(), method="POST",
                                 headers={"Content-Type": "application/x-ndjson"})
    urllib.request.urlopen(req, timeout=60).read()
out["py_bulk_docs_per_s"] = rate(py_send, n)
client = BidIndexService(base_url=url)
out["vt_bulk_docs_per_s"] = rate(lambda: client.bulk_index_opportunities(records), n)
one = records[:1000]
out["py_flatten_per_s"] = rate(lambda: [flatten(r) for r in one], len(one))
out["vt_flatten_per_s"] = rate(lambda: [BidIndexService._flatten(r) for r in one], len(one))
print(json.dumps(out))
)PY";

}  // namespace

// The record count must be at least 1, because docs[0] is used for the single write and n divides
// the throughput figures.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  Server server;
  std::vector<std::pair<std::string, Json>> docs;
  // Built ahead of the timing, so the NDJSON figure holds only the cost of bulk_body and not that
  // of making the records.
  for (int i = 0; i < n; ++i) docs.emplace_back("opp-" + std::to_string(i), opportunity(i));

  // 1. NDJSON building in C++.
  std::size_t bytes = vt::bidx::bulk_body(vt::bidx::INDEX_OPPORTUNITIES, docs).size();
  long built = 0;
  auto t0 = Clock::now();
  do {
    // Using the size makes each result count for something; a non-empty body adds n documents, so
    // three passes over 10,000 records give 30,000.
    built += static_cast<long>(vt::bidx::bulk_body(vt::bidx::INDEX_OPPORTUNITIES, docs).size() > 0) * n;
  } while (since(t0) < seconds);
  // The clock is read again after the loop, so the last pass, which usually runs past the limit,
  // is counted in both documents and time.
  const double vt_docs = built / since(t0);

  // 4. One write's own cost: the write minus a bare request of its bytes.
  vt::bidx::ClientOptions o;
  o.base_url = server.url();
  vt::bidx::BidIndexService client(o);
  // Created outside the timed lambda so that all the bare requests share one session instead of
  // each starting with a new one.
  auto session = std::make_shared<vt::ai::HttpSession>();
  const Json one = docs[0].second;
  // Serialized once in advance, which keeps JSON writing out of the bare request's time and leaves
  // it in the client's.
  const std::string one_body = vt::json::dumps(one);
  // Average seconds per call. The first 200 calls are not timed, so connection set-up and cold
  // caches stay out of the figure; 40,000 calls in 2 s give 50 microseconds each.
  auto per_call = [&](auto&& fn) {
    for (int i = 0; i < 200; ++i) fn();
    long calls = 0;
    auto t = Clock::now();
    do {
      fn();
      ++calls;
    } while (since(t) < seconds);
    return since(t) / calls;
  };
  const double write_s = per_call([&] { (void)client.index_entity("opportunity", "opp-0", one); });
  // Sends the document to its own path with ready-made bytes. Method, path and body should stay in
  // step with what index_entity sends, since the two times are subtracted from each other.
  const double bare_s = per_call([&] {
    vt::ai::HttpRequest r;
    r.method = "PUT";
    r.url = server.url() + "/pursuva-opportunities/_doc/opp-0";
    r.headers = {"Content-Type: application/json", "Accept: application/json"};
    r.body = one_body;
    r.timeout_s = 15;
    r.session = session;
    (void)vt::ai::send(r);
  });
  // The work without any network: copying the document, encoding the path and writing the JSON. It
  // gives a second view of the client's cost that does not depend on subtracting two larger times.
  const double cpu_s = per_call([&] {
    Json copy = one;
    std::string path = "/pursuva-opportunities/_doc/" + vt::bidx::encode_segment("opp-0");
    std::string body = vt::json::dumps(copy);
    (void)client.url(path);
    (void)body;
  });

  // 2 and 3 from Python, against the same server.
  vt::subprocess::Options opts;
  // Ten minutes for the whole script, which runs five timed figures plus an untimed first call for
  // each.
  opts.timeout = std::chrono::milliseconds(600000);
  // The child connects back to the server in this process, so server has to stay alive until run
  // returns.
  auto r = vt::subprocess::run({VT_PYTHON, "-c", kPython, server.url(), std::to_string(n), std::to_string(seconds)}, opts);
  std::printf("records                        %d (NDJSON %zu bytes)\n", n, bytes);
  // bytes / n is the mean size of a document: 500,000 docs/s at 600 bytes each comes to 300 MB/s.
  std::printf("NDJSON build, client (C++)     %12.0f docs/s  %8.1f MB/s\n", vt_docs, vt_docs * bytes / n / 1e6);
  // A failed child costs only the Python comparisons; the single-write figures below are still
  // printed and the exit code stays 0.
  if (r.exit_code != 0) {
    std::fprintf(stderr, "python side failed (PYTHONPATH must hold build/python): %s\n", r.err.c_str());
  } else {
    auto py = nlohmann::json::parse(r.out);
    const double py_docs = py["py_ndjson_docs_per_s"].get<double>();
    // Scales Python's rate by the byte count of the C++ body, so the MB/s figures of both sides
    // rest on the same document size.
    std::printf("NDJSON build, Python json      %12.0f docs/s  %8.1f MB/s   (client %.1fx)\n", py_docs,
                py_docs * bytes / n / 1e6, vt_docs / py_docs);
    std::printf("bulk write from Python dicts   %12.0f docs/s  (module)\n", py["vt_bulk_docs_per_s"].get<double>());
    std::printf("bulk write, json + urllib      %12.0f docs/s  (module %.1fx)\n", py["py_bulk_docs_per_s"].get<double>(),
                py["vt_bulk_docs_per_s"].get<double>() / py["py_bulk_docs_per_s"].get<double>());
    std::printf("_flatten per record, module    %12.0f records/s\n", py["vt_flatten_per_s"].get<double>());
    std::printf("_flatten per record, Python    %12.0f records/s  (module %.1fx)\n", py["py_flatten_per_s"].get<double>(),
                py["vt_flatten_per_s"].get<double>() / py["py_flatten_per_s"].get<double>());
    vt::bench::result("NDJSON build, client against Python json (docs)", vt_docs, py_docs);
    vt::bench::result("bulk write from Python dicts, module against json + urllib (docs)",
                      py["vt_bulk_docs_per_s"].get<double>(), py["py_bulk_docs_per_s"].get<double>());
  }
  // The times are in seconds per call, so 1e6 turns them into microseconds.
  vt::bench::result("one write, client against a bare request of the same bytes", write_s * 1e6, bare_s * 1e6, "us");
  std::printf("one write, client              %10.1f us\n", write_s * 1e6);
  std::printf("one bare request, same bytes   %10.1f us\n", bare_s * 1e6);
  // A write of 60 us beside a bare request of 52 us leaves 8 us for the client itself.
  std::printf("client's own cost per write    %10.1f us (difference); %.1f us body+path alone\n",
              (write_s - bare_s) * 1e6, cpu_s * 1e6);
  return 0;
}
