// Cached-token calls of the business-system connectors against a local
// keep-alive server, beside a bare metered request on the same connection:
// the difference is the connector's own overhead per call. The host side
// runs in the Python child, as a host would call the connectors; the server
// runs in a process of its own, so it takes no GIL from the calls measured.
#include <chrono>
#include <cstdio>

#include "python_baseline.hpp"

namespace {

// Reads the job from standard input and starts the server, whose first output line is its address;
// the flush there matters, because this side waits for that line. Each connector call is paired
// with a bare request for the same kind of answer. rate() makes one untimed call first, so
// fetching a token falls outside the measured time. The two are timed in alternating rounds and
// their rates averaged, and the server is stopped before the single JSON result is printed.
const char* const kHost = R"PY(
import json, subprocess, sys, time
job = json.load(sys.stdin)

# The peer runs in its own process: in this one it would compete for the
# GIL with the calls being measured.
SERVER = r"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    def _serve(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        p = self.path.split("?")[0]
        if p == "/login": body = b'{"token": "t"}'
        elif p.endswith("/token"): body = b'{"access_token": "t", "instance_url": "%s", "expires_in": 3600}' % BASE.encode()
        elif p.endswith("/query"): body = b'{"records": [], "done": true}'
        else: body = b'{"value": []}'
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    do_GET = do_POST = _serve
    def log_message(self, *a): pass

srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
BASE = f"http://127.0.0.1:{srv.server_address[1]}"
print(BASE, flush=True)
srv.serve_forever()
"""
server = subprocess.Popen([sys.executable, "-c", SERVER], stdout=subprocess.PIPE, text=True)
BASE = server.stdout.readline().strip()

from core.integrations.connectors import project_erp_connector as E, crm_connector as C, bi_report_connector as B
from core.observability.outbound_call_meter import instrumented_request
from core.observability.metrics import DependencySystem as D

class Conn:
    connection_id = "bench"
    def __init__(self, base, params=None):
        self.base_url, self.default_query_params, self.instance_url = base, params or {}, base
creds = lambda: {"username": "u", "password": "p"}
erp = E.ProjectErpConnector(Conn(BASE), creds)
crm = C.CrmConnector(Conn(BASE), creds)
bi = B.BiReportConnector(Conn(BASE, {"tenant_id": "t1", "login_base": BASE}), creds)
calls = {
    "erp get": (lambda: erp.get("/projects/1"), lambda: instrumented_request(D.UNANET, "read", "GET", BASE + "/projects/1", headers={"Authorization": "Bearer t"}, timeout=30)),
    "crm soql": (lambda: crm.soql_query("select Id from A"), lambda: instrumented_request(D.SALESFORCE, "soql_query", "GET", BASE + "/services/data/v61.0/query", params={"q": "select Id from A LIMIT 200"}, headers={"Authorization": "Bearer t"}, timeout=30)),
    "bi workspaces": (lambda: bi.list_workspaces(), lambda: instrumented_request(D.POWERBI, "workspace_list", "GET", BASE + "/groups", headers={"Authorization": "Bearer t"}, timeout=30)),
}
def rate(fn, seconds):
    fn()
    n, end = 0, time.perf_counter() + seconds
    start = time.perf_counter()
    while time.perf_counter() < end:
        fn(); n += 1
    return n / (time.perf_counter() - start)
out = {}
for name, (conn_call, bare) in calls.items():
    # Interleaved rounds so load changes hit both alike.
    c = b = 0.0
    for _ in range(job["rounds"]):
        c += rate(conn_call, job["seconds"]); b += rate(bare, job["seconds"])
    out[name] = {"connector": c / job["rounds"], "bare": b / job["rounds"]}
server.kill(); server.wait()
print(json.dumps(out))
)PY";

}  // namespace

// Runs the script once and turns its rates into time per call, since rates cannot be subtracted to
// find an overhead.
int main() {
  // Three calls, each timed in two variants for four rounds of half a second, make 12 s of
  // measuring. The limit of 120 s below leaves the rest for start-up and imports.
  nlohmann::json job{{"seconds", 0.5}, {"rounds", 4}};
  // Without a result there is no figure to print, so the program ends with exit code 1.
  auto r = vt::bench::python_baseline(kHost, job, std::chrono::milliseconds(120000));
  if (!r) return 1;
  std::printf("%-16s %14s %14s %16s\n", "", "connector/s", "bare/s", "overhead us/call");
  for (auto& [name, v] : r->items()) {
    const double c = v["connector"].get<double>(), b = v["bare"].get<double>();
    // One million divided by calls per second gives microseconds per call. At 4,000/s for the
    // connector and 5,000/s for the bare request that is 250 less 200, or 50 us of overhead.
    std::printf("%-16s %14.0f %14.0f %16.1f\n", name.c_str(), c, b, (1e6 / c) - (1e6 / b));
    // Recorded as times and not as rates, so here a smaller number is the better one, unlike in
    // the first two printed columns.
    vt::bench::result("connector call " + name + ", against a bare metered request", 1e6 / c, 1e6 / b, "us");
  }
  return 0;
}
