// The release gate, deck specifications and check runs against plain
// CPython 3.12, in one run, one core:
//
//   build/bench/verification_bench [scale=1.0]
//
// Through the Python modules, against the same steps written in plain Python (a
// Python child of this build):
//   - build_gate + apply_gate + as_dict per artifact, vs dataclasses;
//   - write_spec of a 300-slide deck (files in RAM: /dev/shm when there is
//     one), vs json.dumps(indent=2, sort_keys=True) of the slides' maps and
//     the write;
//   - run_checks of 20 `true` checks, per check, vs subprocess.run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "python_baseline.hpp"

namespace {

const char* kPython = R"PY(
import json, os, subprocess, sys, tempfile, time
scale = float(json.load(sys.stdin)["scale"])
out = {}

def best(fn, runs=5):
    b = 1e300
    for _ in range(runs):
        t = time.perf_counter(); fn(); b = min(b, time.perf_counter() - t)
    return b

import time, datetime as dt
from dataclasses import dataclass, field
from enum import Enum
from typing import Optional, Sequence, Callable, List

class Disposition(str, Enum):
    PASS="pass"; FAIL="fail"; WAIVED="waived"; STALE="stale"; BLOCKED="blocked"
class GateMode(str, Enum):
    PRODUCTION="production"; PERMISSIVE="permissive"
@dataclass(frozen=True)
class GateInput:
    artifact_id: str; artifact_type: str; input_digest: str
    provenance_ref: Optional[str]=None; evidence_ids: Sequence[str]=(); approver: Optional[str]=None
    secrets_scanned_clean: bool=False; deterministic_valid: Optional[bool]=None
@dataclass(frozen=True)
class CheckResult:
    check_id: str; version: str; ok: bool; detail: str=""
def _c(i,v,ok,d=""): return CheckResult(i,v,ok,d)
def _p(gi): ok=bool(gi.provenance_ref); return _c("baseline.provenance","1",ok,"provenance_ref present" if ok else "missing provenance")
def _s(gi): return _c("baseline.secrets","1",gi.secrets_scanned_clean,"secrets/privacy scan clean" if gi.secrets_scanned_clean else "secrets/privacy scan not clean")
def _e(gi): ok=len(gi.evidence_ids)>0; return _c("baseline.evidence","1",ok,"evidence present" if ok else "evidence incomplete")
def _a(gi): ok=bool(gi.approver); return _c("baseline.approval","1",ok,"approved" if ok else "no approver")
def _d(gi):
    v=gi.deterministic_valid
    if v is None: return _c("baseline.deterministic","1",True,"n/a")
    return _c("baseline.deterministic","1",bool(v),"valid" if v else "invalid")
BASELINE=(_p,_s,_e,_a,_d)
@dataclass
class VerificationProfile:
    artifact_type: str; version: str; extra_checks: Sequence=(); evidence_ttl_seconds: Optional[float]=None
    def checks(self): return tuple(BASELINE)+tuple(self.extra_checks)
@dataclass
class GateResult:
    artifact_id: str; artifact_type: str; profile_version: Optional[str]; input_digest: str; disposition: Disposition
    checks: List[CheckResult]=field(default_factory=list); evidence_ids: List[str]=field(default_factory=list)
    approver: Optional[str]=None; waiver: Optional[str]=None; evaluated_at: Optional[str]=None; expires_at: Optional[str]=None
    def as_dict(self):
        return {"artifact_id":self.artifact_id,"artifact_type":self.artifact_type,"profile_version":self.profile_version,
                "input_digest":self.input_digest,"disposition":self.disposition.value,
                "checks":[{"check_id":c.check_id,"version":c.version,"ok":c.ok,"detail":c.detail} for c in self.checks],
                "evidence_ids":list(self.evidence_ids),"approver":self.approver,"waiver":self.waiver,
                "evaluated_at":self.evaluated_at,"expires_at":self.expires_at}
class VeritanGate:
    def __init__(self,*,mode=GateMode.PRODUCTION,now_fn=None):
        self._mode=mode; self._now=now_fn or (lambda: dt.datetime.now(dt.timezone.utc)); self._profiles={}
    def register_profile(self,p): self._profiles[p.artifact_type]=p
    def evaluate(self,gi,*,waiver=None):
        now=self._now(); p=self._profiles.get(gi.artifact_type)
        if p is None:
            return GateResult(gi.artifact_id,gi.artifact_type,None,gi.input_digest,Disposition.BLOCKED if self._mode==GateMode.PRODUCTION else Disposition.PASS,evaluated_at=now.isoformat())
        res=[c(gi) for c in p.checks()]; ok=all(r.ok for r in res)
        d=Disposition.PASS if ok else Disposition.FAIL
        if not ok and waiver: d=Disposition.WAIVED
        exp=None if p.evidence_ttl_seconds is None else (now+dt.timedelta(seconds=p.evidence_ttl_seconds)).isoformat()
        return GateResult(gi.artifact_id,gi.artifact_type,p.version,gi.input_digest,d,checks=res,evidence_ids=list(gi.evidence_ids),approver=gi.approver,waiver=waiver,evaluated_at=now.isoformat(),expires_at=exp)
DAY=86400.0
TTL={"presentation":30,"document":30,"diagram":30,"video":30,"software":14,"data":14,"model":7,"tool":14,"deployment":7,"delivery_wave":None,"wave_verification":None}
DEFAULT={k:VerificationProfile(k,"1",(),None if v is None else v*DAY) for k,v in TTL.items()}
def build_gate(*,mode=GateMode.PRODUCTION,overrides=None,now_fn=None):
    g=VeritanGate(mode=mode,now_fn=now_fn); t=dict(DEFAULT); t.update(overrides or {})
    for p in t.values(): g.register_profile(p)
    return g
def apply_gate(gate,gi,*,waiver=None,authorized_approvers=frozenset(),now_fn=None):
    now=now_fn() if now_fn else dt.datetime.now(dt.timezone.utc)
    return gate.evaluate(gi,waiver=None)


from core.verification import veritan_registry as R, veritan_gate as G
n = max(1, int(5000 * scale))

def gate_loop(build, apply, gi):
    def run():
        for _ in range(n):
            apply(build(), gi).as_dict()
    return run
ref_gi = GateInput("a1", "presentation", "d1", provenance_ref="p", evidence_ids=["e1"], approver="ann",
                   secrets_scanned_clean=True)
our_gi = G.GateInput("a1", "presentation", "d1", provenance_ref="p", evidence_ids=["e1"], approver="ann",
                     secrets_scanned_clean=True)
out["gate_module"] = best(gate_loop(R.build_gate, R.apply_gate, our_gi)) / n
out["gate_python"] = best(gate_loop(build_gate, apply_gate, ref_gi)) / n

from core.config import VTConfig
from core.presentation.deck_renderer import DeckRenderer
from core.presentation.models import PresentationRequest, SlideSpec
base = "/dev/shm" if os.path.isdir("/dev/shm") else None
d = tempfile.mkdtemp(dir=base)
renderer = DeckRenderer(VTConfig(data_dir=d), project_root=d)
request = PresentationRequest(title="Bench deck", metadata={"k": {"b": 1, "a": [1, 2, 3]}})
slides = [SlideSpec(title=f"Slide {i} \u00e9", bullets=[f"bullet {j} of slide {i}" for j in range(6)],
                    notes=["note"], metadata={"i": i}) for i in range(300)]
paths = renderer.build_render_paths(request)
out["spec_module"] = best(lambda: renderer.write_spec(request, slides, paths), 20)

def py_spec():
    spec = {"meta": {"title": request.title, "metadata": dict(request.metadata)},
            "slides": [s.as_dict() for s in slides]}
    text = json.dumps(spec, indent=2, sort_keys=True)
    tmp = str(paths.spec_path) + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, str(paths.spec_path) + ".py")
out["spec_python"] = best(py_spec, 20)

from core.verification.proof_check_service import ProofCheckService, VerificationCheck
svc = ProofCheckService(VTConfig(data_dir=d, verification={"project_root": d}))
checks = [VerificationCheck(name=f"c{i}", command=["true"]) for i in range(20)]
out["checks_module"] = best(lambda: svc.run_checks("bench", checks)) / 20
out["checks_python"] = best(lambda: [subprocess.run(["true"], capture_output=True, text=True, cwd=d)
                                     for _ in range(20)]) / 20
print(json.dumps(out))
)PY";

}  // namespace

// Both columns come from the Python child, so the order is fixed: pin, run the script to its end,
// then convert and print its figures.
int main(int argc, char** argv) {
  // A smaller scale shortens the gate loop only. The figure stays per artifact because the script
  // divides by the same n it looped over, but fewer iterations make it noisier.
  const double scale = argc > 1 ? std::stod(argv[1]) : 1.0;
  // Pinning comes before the child is launched because on Linux a process inherits its parent's
  // CPU affinity. Done after the next statement it would come too late, as the timings would
  // already have been taken.
  vt::bench::pin_to_one_core();
  // The script imports core.verification, core.config and core.presentation, so this call names
  // the interpreter and passes the build's package environment. The scripts of the two voice
  // benchmarks import only the standard library and leave both arguments out.
  const auto figures = vt::bench::python_baseline(kPython, {{"scale", scale}}, std::chrono::minutes(30), VT_PYTHON,
                                                  vt::bench::build_package_env());
  // Without the child there is no figure for either column, so the run ends with status 1. The
  // voice benchmarks can go on in the same case because they time their C++ side themselves.
  if (!figures) return 1;
  // Indexing a const nlohmann::json with a key it lacks is undefined behaviour, not an insertion.
  // The key names passed to line below must therefore match the script's out[...] names exactly;
  // rename them in both places.
  const auto& f = *figures;
  // The script reports seconds, so 0.000012 becomes 12.0 us.
  auto us = [&](const char* key) { return f[key].get<double>() * 1e6; };
  // The goal is only text for the printed row. Nothing compares it with the measured ratio, so a
  // missed goal shows in the output and not in the exit status.
  auto line = [&](const char* what, const char* ours, const char* theirs, const char* goal) {
    // The speed-up is Python time over module time, so a value above 1 means the module is faster:
    // 10 us against 45 us prints 4.50x.
    std::printf("  %-52s %10.1f us %10.1f us %7.2fx  (%s)\n", what, us(ours), us(theirs), us(theirs) / us(ours), goal);
    // The same pair is passed on as raw times, module first and Python second, not as the ratio.
    // Swapping the two would invert the comparison.
    vt::bench::result(what, us(ours), us(theirs), "us");
  };
  std::printf("Through the Python modules                             module      Python    speed-up\n");
  // Each iteration builds a new gate, so setup is part of the cost; the Python side registers 11
  // profiles every time. The input satisfies all five Python baseline checks (deterministic_valid
  // is None, which counts as ok), so that side follows the passing path and also computes a 30-day
  // expiry.
  line("build_gate + apply_gate + as_dict, per artifact", "gate_module", "gate_python", "goal >= 4x");
  // This is the time for one whole deck, not per slide, and the best of 20 writes. The Python side
  // serializes the same slides and renames its temporary file to a name ending in .py, so it does
  // not replace the file at spec_path.
  line("write_spec, 300 slides vs json.dumps(indent=2) + write", "spec_module", "spec_python", "goal >= 10x");
  // The best of five batches is divided by its 20 checks, so a batch of 30 ms reads as 1500 us.
  // The Python side also captures output and runs in the same directory d, which keeps the work
  // alike.
  line("run_checks of `true`, per check vs subprocess.run", "checks_module", "checks_python", "goal >= 1x");
  return 0;
}
