// core.ingest.delvin: governed ingestion records and the in-memory ingestion log.
#include <pybind11/pybind11.h>

#include "bind/exceptions.hpp"
#include "bind/annotated.hpp"
#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/ingest/delvin.hpp"
#include "vt/log.hpp"

namespace py = pybind11;
namespace dv = vt::ingest::delvin;

namespace {

// The dotted path under which Python must load this extension: module() imports it by this name to
// find the enums and error classes, and both loggers carry it too.
constexpr const char* kModule = "core.ingest.delvin";

// Built on the first call rather than when the extension loads; later calls share the same
// instance.
const vt::log::Logger& logger() {
  static const vt::log::Logger l(kModule);
  return l;
}

// The kinds the fields hold, as a type checker reads them.
using Str = vt::bind::As<"str">;
using Int = vt::bind::As<"int">;
using Map = vt::bind::As<"dict[str, Any]">;
using Refs = vt::bind::As<"tuple[Any, ...]">;

// Holds Python objects, not C++ values, so a caller gets back the kinds it passed in. The ledger
// sees none of this: ingest converts the few fields it needs with text() and integer().
struct Envelope {
  Str envelope_id, source_id;
  vt::bind::As<"core.ingest.delvin.SourceType"> source_type;
  Str org_id, content_digest;
  Int source_offset;
  Str schema_version;
  Map project_scope;
  Str classification;
  Map metadata;
  vt::bind::As<"datetime.datetime"> received_at;
  vt::bind::As<"core.ingest.delvin.EnvelopeDisposition"> disposition;
};
// The Python-facing counterpart of dv::Lineage. The ledger keeps its own C++ entries, and
// lineage_for builds one of these from an entry on request.
struct LineageRec {
  Str envelope_id, source_id;
  Int source_offset;
  Str content_digest;
};
// A plain record beside the log: ingest does not read it, and its link to an envelope is the
// envelope_id value alone.
struct Ocr {
  Str envelope_id;
  Int page;
  vt::bind::As<"tuple[float, ...]"> bbox;
  Str text_digest, engine, engine_version;
  vt::bind::As<"float"> confidence;
  Refs table_refs, image_refs;
};
// Offsets stay Python ints here and are narrowed to 64 bits only when validate_replay reads them.
struct Replay {
  Str source_id;
  Int from_offset, to_offset;
  vt::bind::As<"Optional[str]"> authorized_by;
};

// Pairs the ledger, which decides and counts, with the envelopes themselves, which the ledger does
// not hold. ingest must keep the two in step. Checkpoints and lineage are answered from the
// ledger, while list_accepted and read_envelope are answered from the dict.
struct Log {
  std::unique_ptr<dv::Ledger> ledger;
  py::dict envelopes;  // envelope id -> stored copy, in first-store order
};

// Looked up at call time because the helpers below have no handle to the module object; once the
// module is loaded, the import is a lookup in Python's module table.
py::module_ module() { return py::module_::import(kModule); }

// The name is picked by the enum's numeric value, so this array must keep the order of
// dv::Disposition: quarantined is 2 and gives "QUARANTINED". A value added in the middle of the
// enum needs its name at the same place here.
py::object disposition_member(dv::Disposition d) {
  static const char* names[] = {"PENDING", "ACCEPTED", "QUARANTINED", "DUPLICATE", "DEAD_LETTER"};
  return module().attr("EnvelopeDisposition").attr(names[static_cast<int>(d)]);
}

// Goes through Python's str(), so a value that is not a string is turned into one first: 7 becomes
// "7" and None becomes "None". The second argument names the field for utf8_text.
std::string text(py::handle v, const char* what) { return vt::bind::utf8_text(py::str(v), what); }
// int(v) in 64 bits; OverflowError (as a stored offset would raise) beyond them.
std::int64_t integer(py::handle v) {
  // Converts as int() does, so 3.9 becomes 3 and the string "12" becomes 12; a failed conversion
  // throws the Python error.
  py::int_ n(py::reinterpret_borrow<py::object>(v));
  const long long out = PyLong_AsLongLong(n.ptr());
  // -1 is both a valid result and the failure signal, so the pending Python error must be checked
  // to tell them apart.
  if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// Finds the exception class by its attribute name on the module, so cls must match a name set in
// PYBIND11_MODULE. The Python error has to be set before the throw, because error_already_set
// picks up the pending one.
[[noreturn]] void raise(const char* cls, const std::string& msg) {
  PyErr_SetString(module().attr(cls).ptr(), msg.c_str());
  throw py::error_already_set();
}

// Shared by ReplayRequest.validate and plan_replay, so both apply the same limits. An empty
// authorized_by counts as missing, like None. The numbers are converted before any rule is
// checked, so an offset beyond 64 bits raises OverflowError rather than ReplayError. With max_span
// 100000, the range 0 to 100000 passes and 0 to 100001 is refused.
void validate_replay(py::handle req, py::handle max_span) {
  py::object by = req.attr("authorized_by");
  const bool has = !by.is_none() && vt::bind::truthy(by.ptr());
  if (auto msg = dv::replay_refusal(has, integer(req.attr("from_offset")), integer(req.attr("to_offset")), integer(max_span)))
    raise("ReplayError", *msg);
}

// Uses the functional form of enum.Enum with str mixed in, so a member equals its value:
// EnvelopeDisposition.ACCEPTED == "accepted". Passing the module name lets members be pickled,
// which needs the class to be found under the same name there.
py::object make_enum(const char* name, std::initializer_list<std::pair<const char*, const char*>> members) {
  py::list l;
  for (auto [n, v] : members) l.append(py::make_tuple(n, v));
  return py::module_::import("enum").attr("Enum")(name, l, py::arg("module") = kModule,
                                                  py::arg("type") = py::module_::import("builtins").attr("str"));
}

}  // namespace

PYBIND11_MODULE(delvin, m) {
  vt::bind::install_common(m);
  m.doc() = "Governed ingestion for OCR documents, event streams and change-data capture.";
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kModule);
  m.attr("SourceType") = make_enum("SourceType", {{"OCR_DOCUMENT", "ocr_document"}, {"EVENT_STREAM", "event_stream"}, {"CDC", "cdc"}});
  // The member names are what disposition_member and the IngestionEnvelope constructor look up, so
  // a rename here must be made there as well.
  m.attr("EnvelopeDisposition") = make_enum("EnvelopeDisposition", {{"PENDING", "pending"}, {"ACCEPTED", "accepted"},
                                                                     {"QUARANTINED", "quarantined"}, {"DUPLICATE", "duplicate"},
                                                                     {"DEAD_LETTER", "dead_letter"}});
  m.attr("DriftClass") = make_enum("DriftClass", {{"COMPATIBLE", "compatible"}, {"INCOMPATIBLE", "incompatible"}});
  // reinterpret_steal takes over the reference it is given without adding one. The attribute name
  // is the one raise() looks up.
  m.attr("ReplayError") = py::reinterpret_steal<py::object>(vt::bind::new_error(
      "core.ingest.delvin.ReplayError", "A replay that is unauthorised or unbounded.", PyExc_RuntimeError));
  m.attr("ProjectLeakageError") = py::reinterpret_steal<py::object>(vt::bind::new_error(
      "core.ingest.delvin.ProjectLeakageError", "A request for an envelope outside the requester's scope.",
      PyExc_RuntimeError));

  py::class_<Envelope> env(m, "IngestionEnvelope", "One normalised unit of ingested source material.");
  env.def(py::init([](Str id, Str src, vt::bind::As<"core.ingest.delvin.SourceType"> type, Str org, Str digest, Int offset,
                      Str schema, vt::bind::As<"Optional[dict[str, Any]]"> scope, Str cls,
                      vt::bind::As<"Optional[dict[str, Any]]"> md, vt::bind::As<"Optional[datetime.datetime]"> received,
                      vt::bind::As<"Optional[core.ingest.delvin.EnvelopeDisposition]"> disp) {
            // The default is None rather than a dict, so that each envelope built without a scope
            // or metadata gets a fresh dict instead of sharing one.
            if (scope.is_none()) scope = py::dict();
            if (md.is_none()) md = py::dict();
            // Taken when the envelope is constructed, as a timezone-aware UTC time. A default in
            // the argument list would be fixed once, at module load.
            if (received.is_none()) {
              py::module_ dt = py::module_::import("datetime");
              received = dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc"));
            }
            // A new envelope is pending until ingest stores a copy carrying the outcome.
            if (disp.is_none()) disp = module().attr("EnvelopeDisposition").attr("PENDING");
            return Envelope{id, src, type, org, digest, offset, schema, scope, cls, md, received, disp};
          }),
          py::arg("envelope_id"), py::arg("source_id"), py::arg("source_type"), py::arg("org_id"),
          py::arg("content_digest"), py::arg("source_offset"), py::arg("schema_version"),
          py::arg("project_scope") = py::none(), py::arg("classification") = "U", py::arg("metadata") = py::none(),
          py::arg("received_at") = py::none(), py::arg("disposition") = py::none());
  // Because the record is frozen, ingest does not change the caller's envelope; it stores a
  // replaced copy with the new disposition.
  vt::bind::def_record(env, {.frozen = true, .dict_methods = {}, .replace_methods = {"replace"}},
                       vt::bind::field("envelope_id", &Envelope::envelope_id), vt::bind::field("source_id", &Envelope::source_id),
                       vt::bind::field("source_type", &Envelope::source_type), vt::bind::field("org_id", &Envelope::org_id),
                       vt::bind::field("content_digest", &Envelope::content_digest),
                       vt::bind::field("source_offset", &Envelope::source_offset),
                       vt::bind::field("schema_version", &Envelope::schema_version),
                       vt::bind::field("project_scope", &Envelope::project_scope),
                       vt::bind::field("classification", &Envelope::classification),
                       vt::bind::field("metadata", &Envelope::metadata), vt::bind::field("received_at", &Envelope::received_at),
                       vt::bind::field("disposition", &Envelope::disposition));

  // The shared_ptr holder lets Python and the ledger own the same object. A checkpoint fetched
  // earlier therefore shows the counts and watermark of later ingests, and stays valid after the
  // log is gone.
  py::class_<dv::Checkpoint, std::shared_ptr<dv::Checkpoint>> cp(m, "Checkpoint", "The ingestion state of one source.");
  cp.def(py::init([](std::string s, std::int64_t w, std::int64_t a, std::int64_t q, std::int64_t d) {
           return std::make_shared<dv::Checkpoint>(dv::Checkpoint{std::move(s), w, a, q, d});
         }),
         py::arg("source_id"), py::arg("watermark_offset") = -1, py::arg("accepted") = 0, py::arg("quarantined") = 0,
         py::arg("duplicates") = 0);
  // Not frozen, unlike the other records here, since it is running state that the ledger updates
  // in place.
  vt::bind::def_record(cp, {.frozen = false, .dict_methods = {}}, vt::bind::field("source_id", &dv::Checkpoint::source_id),
                       vt::bind::field("watermark_offset", &dv::Checkpoint::watermark_offset),
                       vt::bind::field("accepted", &dv::Checkpoint::accepted),
                       vt::bind::field("quarantined", &dv::Checkpoint::quarantined),
                       vt::bind::field("duplicates", &dv::Checkpoint::duplicates));

  py::class_<LineageRec> lin(m, "Lineage", "The link of one accepted envelope to its source offset.");
  lin.def(py::init([](Str a, Str b, Int c, Str d) { return LineageRec{a, b, c, d}; }),
          py::arg("envelope_id"), py::arg("source_id"), py::arg("source_offset"), py::arg("content_digest"));
  vt::bind::def_record(lin, {.frozen = true, .dict_methods = {}}, vt::bind::field("envelope_id", &LineageRec::envelope_id),
                       vt::bind::field("source_id", &LineageRec::source_id),
                       vt::bind::field("source_offset", &LineageRec::source_offset),
                       vt::bind::field("content_digest", &LineageRec::content_digest));

  py::class_<Ocr> ocr(m, "OcrExtraction", "An OCR result with source coordinates and confidence.");
  ocr.def(py::init([](Str a, Int b, vt::bind::As<"tuple[float, ...]"> c, Str d, Str e, Str f,
                      vt::bind::As<"float"> g, Refs h, Refs i) { return Ocr{a, b, c, d, e, f, g, h, i}; }),
          py::arg("envelope_id"), py::arg("page"), py::arg("bbox"), py::arg("text_digest"), py::arg("engine"),
          py::arg("engine_version"), py::arg("confidence"), py::arg("table_refs") = py::tuple(),
          py::arg("image_refs") = py::tuple());
  vt::bind::def_record(ocr, {.frozen = true, .dict_methods = {}}, vt::bind::field("envelope_id", &Ocr::envelope_id),
                       vt::bind::field("page", &Ocr::page), vt::bind::field("bbox", &Ocr::bbox),
                       vt::bind::field("text_digest", &Ocr::text_digest), vt::bind::field("engine", &Ocr::engine),
                       vt::bind::field("engine_version", &Ocr::engine_version),
                       vt::bind::field("confidence", &Ocr::confidence), vt::bind::field("table_refs", &Ocr::table_refs),
                       vt::bind::field("image_refs", &Ocr::image_refs));
  // The comparison is strict: a confidence of 0.8 against a threshold of 0.8 needs no review.
  ocr.def("needs_review", [](const Ocr& o, vt::bind::As<"float"> threshold) { return o.confidence < threshold; }, py::arg("threshold"),
  "True exactly when the confidence is below the threshold.");

  py::class_<Replay> rep(m, "ReplayRequest", "A request to replay one source's offsets.");
  rep.def(py::init([](Str a, Int b, Int c, vt::bind::As<"Optional[str]"> d) { return Replay{a, b, c, d}; }),
          py::arg("source_id"), py::arg("from_offset"), py::arg("to_offset"), py::arg("authorized_by") = py::none());
  vt::bind::def_record(rep, {.frozen = true, .dict_methods = {}}, vt::bind::field("source_id", &Replay::source_id),
                       vt::bind::field("from_offset", &Replay::from_offset), vt::bind::field("to_offset", &Replay::to_offset),
                       vt::bind::field("authorized_by", &Replay::authorized_by));
  // Takes self as a Python object because validate_replay reads its fields as attributes, the same
  // way it does for plan_replay.
  rep.def("validate", [](py::object self, Int max_span) { validate_replay(self, max_span); }, py::kw_only(),
          py::arg("max_span") = 100000,
          "Raises ReplayError unless the request is authorised and names an ordered range of at most max_span offsets.");

  // Applies the ledger's schema rule without a log: nothing is counted or stored. A changed
  // regulated field makes even an accepted schema INCOMPATIBLE.
  m.def("classify_drift", [](Str schema, vt::bind::As<"Iterable[str]"> accepted, bool regulated) -> vt::bind::As<"core.ingest.delvin.DriftClass"> {
    std::vector<std::string> acc;
    for (py::handle a : accepted) acc.push_back(text(a, "schema"));
    // The type check comes first, so a schema that is not a str is INCOMPATIBLE without being
    // converted; None does not match an accepted "None".
    const bool ok = PyUnicode_Check(schema.ptr()) && dv::schema_compatible(text(schema, "schema"), acc, regulated);
    return module().attr("DriftClass").attr(ok ? "COMPATIBLE" : "INCOMPATIBLE");
  }, py::arg("envelope_schema"), py::arg("accepted_schemas"), py::kw_only(), py::arg("regulated_fields_changed") = false,
  "COMPATIBLE when the envelope's schema is an accepted one (and no regulated field changed), else INCOMPATIBLE.");

  py::class_<Log> log(m, "DelvinIngestionLog", "In-memory governed ingestion: dispositions, checkpoints, lineage.");
  log.def(py::init([](vt::bind::As<"Iterable[str]"> schemas) {
           std::vector<std::string> acc;
           // Copies the schemas into C++ strings in one pass, so a generator works and later
           // changes to the caller's list have no effect on the log.
           for (py::handle s : schemas) acc.push_back(text(s, "schema"));
           return Log{std::make_unique<dv::Ledger>(std::move(acc)), py::dict()};
         }),
         py::kw_only(), py::arg("accepted_schemas"))
      .def_property_readonly("_accepted_schemas", [](const Log& l) {
        // A new list per access; editing it does not change what the ledger accepts.
        py::list out;
        for (const auto& s : l.ledger->accepted_schemas()) out.append(vt::bind::py_text(s));
        return out;
      })
      .def_readonly("_envelopes", &Log::envelopes)
      .def("ingest", [](Log& l, vt::bind::As<"core.ingest.delvin.IngestionEnvelope"> envelope, bool regulated) -> vt::bind::As<"core.ingest.delvin.EnvelopeDisposition"> {
        // The initialisers must follow the member order of EnvelopeFacts. Five of them are
        // strings, so a swapped pair would still compile. The conversions finish before the ledger
        // is called, so one that fails leaves the log as it was.
        dv::EnvelopeFacts f{text(envelope.attr("envelope_id"), "envelope_id"), text(envelope.attr("source_id"), "source_id"),
                            text(envelope.attr("org_id"), "org_id"), text(envelope.attr("content_digest"), "content_digest"),
                            text(envelope.attr("schema_version"), "schema_version"), integer(envelope.attr("source_offset"))};
        dv::Ledger::Outcome out;
        try {
          out = l.ledger->ingest(f, regulated);
        } catch (const dv::ForeignEnvelope& e) {
          // The ledger throws this before it changes state, and the dict is written further down,
          // so a foreign id leaves both untouched.
          raise("ProjectLeakageError", e.what());
        }
        py::object member = disposition_member(out.disposition);
        // When store is false the id already has an accepted copy, which stays; the caller still
        // gets the new outcome as the return value. Overwriting an existing key keeps its place in
        // the dict, so an envelope quarantined first and accepted later is listed where it first
        // arrived.
        if (out.store)
          l.envelopes[envelope.attr("envelope_id")] =
              vt::bind::replace_record(envelope, py::dict(py::arg("disposition") = member));
        // Comes after the copy is stored, so the quarantined envelope can already be read by its
        // id.
        if (out.disposition == dv::Disposition::quarantined)
          logger().warning("delvin quarantined %s (schema drift)", f.envelope_id);
        return member;
      }, py::arg("envelope"), py::kw_only(), py::arg("regulated_fields_changed") = false,
      "Takes one envelope: accepted, duplicate or quarantined (schema drift); the disposition it got.")
      .def("checkpoint", [](Log& l, Str s) { return l.ledger->checkpoint(text(s, "source_id")); }, py::arg("source_id"),
           "The ingestion state of one source: watermark and counts.")
      .def("_checkpoint", [](Log& l, py::object s) { return l.ledger->checkpoint(text(s, "source_id")); }, py::arg("source_id"))
      .def("lineage_for", [](const Log& l, Str id) -> vt::bind::As<"Optional[core.ingest.delvin.Lineage]"> {
        // An id without a lineage entry gives None rather than an error; a hit is copied into a
        // new Lineage, so the caller holds no reference into the ledger.
        auto li = l.ledger->lineage_for(text(id, "envelope_id"));
        if (!li) return py::none();
        return module().attr("Lineage")(vt::bind::py_text(li->envelope_id), vt::bind::py_text(li->source_id),
                                        li->source_offset, vt::bind::py_text(li->content_digest));
      }, py::arg("envelope_id"),
      "The source link of an accepted envelope, or None.")
      .def("list_accepted", [](const Log& l, Str org) {
        py::list out;
        // Enum members are single objects, so one lookup before the loop and an identity test
        // inside it are enough. The filter is needed because the dict holds quarantined and
        // duplicate envelopes too.
        py::object accepted = disposition_member(dv::Disposition::accepted);
        for (auto item : l.envelopes) {
          py::handle e = item.second;
          if (py::object(e.attr("org_id")).equal(org) && py::object(e.attr("disposition")).is(accepted)) out.append(e);
        }
        return out;
      }, py::arg("org_id"),
      "The tenant's accepted envelopes, in ingestion order.")
      .def("read_envelope", [](const Log& l, Str id, Str requester) -> vt::bind::As<"core.ingest.delvin.IngestionEnvelope"> {
        // An unknown id raises KeyError with the id's repr, before the scope check, which needs a
        // stored envelope to compare with.
        if (!l.envelopes.contains(id)) throw py::key_error(py::repr(id).cast<std::string>());
        py::object e = l.envelopes[id];
        // The organisation is compared before anything is returned. The disposition is not looked
        // at, so a quarantined or duplicate envelope can be read by its own organisation.
        if (!py::object(e.attr("org_id")).equal(requester))
          raise("ProjectLeakageError", "envelope " + py::str(id).cast<std::string>() + " is outside requester scope " +
                                           py::repr(requester).cast<std::string>());
        return e;
      }, py::arg("envelope_id"), py::kw_only(), py::arg("requester_org"),
      "The envelope, when it belongs to the requester's tenant; ProjectLeakageError otherwise.")
      .def("plan_replay", [](const Log&, vt::bind::As<"core.ingest.delvin.ReplayRequest"> req, Int max_span) {
        // Throws on a bad request, so a returned plan has passed the checks. The plan depends on
        // the request and max_span alone; the log is neither read nor changed.
        validate_replay(req, max_span);
        py::dict d;
        for (const char* k : {"source_id", "from_offset", "to_offset", "authorized_by"}) d[k] = req.attr(k);
        // Constant, because reaching this line means the span was within max_span.
        d["bounded"] = true;
        return d;
      }, py::arg("request"), py::kw_only(), py::arg("max_span") = 100000,
      "The validated replay plan of the request as a dict.");
}
