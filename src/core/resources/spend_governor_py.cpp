// core.resources.spend_governor: model cards, routing policies, the budget
// ledger and the router. Decisions run in C++ without the GIL; a host's
// compliance filter and clock are called under it.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/annotated.hpp"
#include "bind/enums.hpp"
#include "bind/exceptions.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "core/resources/binding_support.hpp"
#include "core/resources/spend_governor.hpp"

// Binds the C++ budget router and its data types to Python as one extension module. The helpers in
// the unnamed namespace check and convert arguments on the way in and wrap results on the way out,
// sharing cards and policies through shared_ptr instead of copying them. Python callables become
// C++ callbacks that take the GIL back for themselves, because decisions and ledger calls run with
// it released. PyRouter pairs the C++ router with the host's own filter object. Module
// initialisation creates the enums first, then cards, policies, ledger and router, as later
// bindings use the earlier types in their defaults and arguments.
VT_STR_ENUM_CASTER(vt::resources::SpeedClass, "core.resources.spend_governor")
VT_STR_ENUM_CASTER(vt::resources::PolicyMode, "core.resources.spend_governor")

namespace py = pybind11;
namespace res = vt::resources;
using res::pyb::attr_or_none;
using res::pyb::type_name;

namespace {

using CardHolder = std::shared_ptr<res::ModelCard>;
using PolicyHolder = std::shared_ptr<res::RoutingPolicy>;

// A null pointer becomes None, which covers both a catalogue miss and the card of a blocked
// decision.
py::object card_to_py(const res::CardPtr& card) {
  if (!card) return py::none();
  // The class is registered with a non-const holder, so constness has to be cast away to hand out
  // the same shared object. That holds only while the Python side cannot write to a card, which is
  // why its attributes are bound read-only.
  return py::cast(std::const_pointer_cast<res::ModelCard>(card));
}

// Builds Python objects, so callers must hold the GIL; the router bindings call it after their
// GIL-free section has ended.
py::list cards_to_py(const std::vector<res::CardPtr>& cards) {
  py::list out;
  for (const auto& c : cards) out.append(card_to_py(c));
  return out;
}

// Turns a Python object into a shared card. The explicit type check also rejects None, which a
// plain holder cast would turn into a null pointer that the catalogue or the ranking would then
// have to cope with.
res::CardPtr card_of(py::handle obj, const char* what = "card") {
  if (!py::isinstance<res::ModelCard>(obj))
    throw py::type_error(std::string(what) + " must be a ModelCard, not " + type_name(obj));
  // Casting to the holder shares ownership with the Python object, so the card stays alive in a
  // catalogue after Python drops its own reference.
  return obj.cast<CardHolder>();
}

// Drops constness for the same reason as card_to_py, and relies in the same way on RoutingPolicy
// being read-only in Python.
py::object policy_to_py(const res::PolicyPtr& p) { return py::cast(std::const_pointer_cast<res::RoutingPolicy>(p)); }

// The policy counterpart of card_of. The `what` text names the offending argument, so a bad entry
// of an overrides mapping reads "an override must be a RoutingPolicy, not ..." while a bad default
// starts with "default".
res::PolicyPtr policy_of(py::handle obj, const char* what = "policy") {
  if (!py::isinstance<res::RoutingPolicy>(obj))
    throw py::type_error(std::string(what) + " must be a RoutingPolicy, not " + type_name(obj));
  return obj.cast<PolicyHolder>();
}

// Configuration rows as JSON-shaped values: mappings of any kind become
// dicts, values without a JSON form their str().
vt::json::Value row_json(py::handle obj) {
  // A mapping that is not a dict is copied into one and passed through again; the second pass
  // finds a real dict, so the recursion is one level deep. Dict subclasses pass PyDict_Check and
  // skip the copy. Only the outermost value is treated this way, nested ones go to to_json as they
  // are.
  if (res::pyb::is_mapping(obj) && !PyDict_Check(obj.ptr())) return row_json(py::dict(py::reinterpret_borrow<py::object>(obj)));
  return vt::bind::to_json(obj, {.default_str = true});
}

// Accepts any iterable of rows and keeps its order, which becomes the registration order of the
// cards. Passing a mapping would iterate its keys, and a non-iterable such as None raises
// TypeError.
vt::json::Value rows_json(py::handle rows) {
  vt::json::Value out = vt::json::Value::array();
  for (py::handle row : rows) out.push_back(row_json(row));
  return out;
}

// Checks and converts a whole mapping before anything is stored: the result is returned only when
// every key is a str and every value a RoutingPolicy. Callers can therefore apply it knowing that
// one bad entry leaves the configuration as it was.
std::vector<std::pair<std::string, res::PolicyPtr>> overrides_of(py::handle mapping) {
  std::vector<std::pair<std::string, res::PolicyPtr>> out;
  // None counts as no overrides, which lets the constructor's default argument, and an assignment
  // of None, mean an empty set.
  if (mapping.is_none()) return out;
  if (!res::pyb::is_mapping(mapping)) throw py::type_error("overrides must be a mapping, not " + type_name(mapping));
  for (py::handle item : py::iter(mapping.attr("items")())) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    if (!PyUnicode_Check(pair[0].ptr())) throw py::type_error("override keys must be str, not " + type_name(pair[0]));
    out.emplace_back(pair[0].cast<std::string>(), policy_of(pair[1], "an override"));
  }
  return out;
}

// A fresh dict in the configuration's insertion order, built from the copy that overrides()
// returns. The view's iteration, keys(), values() and items() all run on such a dict, so changing
// the overrides inside a loop does not disturb the loop, and a result obtained earlier does not
// follow later changes.
py::dict overrides_dict(const res::RoutingConfig& config) {
  py::dict out;
  for (const auto& [key, policy] : config.overrides()) out[vt::bind::text_out(key)] = policy_to_py(policy);
  return out;
}

// The live view of a configuration's overrides: changes reach the routers
// that hold the configuration.
struct PolicyOverrides {
  // Shared ownership: a view kept by Python stays usable after the RoutingConfig object it came
  // from has been dropped.
  std::shared_ptr<res::RoutingConfig> config;
};

// Wraps the host's clock for the ledger; None gives an empty Clock, leaving the choice of clock to
// BudgetLedger.
res::BudgetLedger::Clock clock_of(py::object now_fn) {
  if (now_fn.is_none()) return {};
  auto fn = res::pyb::share(std::move(now_fn));
  return [fn]() {
    // The ledger methods run with the GIL released, so it must be taken back before any Python
    // object is touched. The returned object is also released inside this scope, before the GIL
    // goes again.
    return vt::bind::with_gil([&] {
      py::object now = (*fn)();
      // Any object with integer year and month attributes will do, a datetime for instance; the
      // day and time are not read. An exception raised by the clock or by either attribute leaves
      // the ledger call that asked for the month.
      return res::YearMonth{now.attr("year").cast<int>(), now.attr("month").cast<int>()};
    });
  };
}

// Adapts the host's callable to the router's filter. None gives an empty function, so a router
// without a filter makes no Python call while it gathers candidates.
res::ComplianceFilter filter_of(py::object filter) {
  if (filter.is_none()) return {};
  auto fn = res::pyb::share(std::move(filter));
  return [fn](const res::CardPtr& card) {
    return vt::bind::with_gil([&] {
      py::object verdict = (*fn)(card_to_py(card));
      // Any return value is judged by Python truthiness, so None, 0 or an empty list excludes the
      // card. The result is -1 when the object's own truth test raises; that pending error has to
      // become a C++ exception here, or it would be mistaken for a verdict.
      int truth = PyObject_IsTrue(verdict.ptr());
      if (truth < 0) throw py::error_already_set();
      return truth == 1;
    });
  };
}

// The GIL taken once around all of a decision's filter calls.
res::ComplianceScope scope_of(const py::object& filter) {
  // Without a filter there is nothing to call under the GIL, so no scope is supplied and the
  // decision never takes it for this purpose.
  if (filter.is_none()) return {};
  // filter_of still takes the GIL for each card, but inside this scope the thread already holds
  // it. The inner calls then only nest and do not compete with other threads between two cards.
  return [](const std::function<void()>& body) { vt::bind::with_gil(body); };
}

// The type Python sees as SpendGovernorRouter. The C++ router keeps only a std::function made from
// the filter, from which the original object cannot be recovered, so it is kept beside it for the
// _compliance property.
struct PyRouter {
  std::shared_ptr<res::SpendGovernorRouter> router;
  py::object compliance;  // the host's own filter, as given
};

// None fails the type check here, so a router is never built on a null catalogue, in contrast to
// the configuration and the ledger, which are optional.
std::shared_ptr<res::ModelCatalog> catalog_of(py::handle obj) {
  if (!py::isinstance<res::ModelCatalog>(obj)) throw py::type_error("catalog must be a ModelCatalog, not " + type_name(obj));
  return obj.cast<std::shared_ptr<res::ModelCatalog>>();
}

// Optional arguments given as None stay null pointers, which the router's constructor replaces
// with its defaults. Config and ledger are checked before the catalogue, so when several arguments
// are wrong the error names config first, then ledger, then catalog.
PyRouter make_router(py::handle catalog, py::handle config, py::handle ledger, py::object compliance) {
  std::shared_ptr<res::RoutingConfig> cfg;
  if (!config.is_none()) {
    if (!py::isinstance<res::RoutingConfig>(config))
      throw py::type_error("config must be a RoutingConfig, not " + type_name(config));
    cfg = config.cast<std::shared_ptr<res::RoutingConfig>>();
  }
  std::shared_ptr<res::BudgetLedger> led;
  if (!ledger.is_none()) {
    if (!py::isinstance<res::BudgetLedger>(ledger))
      throw py::type_error("ledger must be a BudgetLedger, not " + type_name(ledger));
    led = ledger.cast<std::shared_ptr<res::BudgetLedger>>();
  }
  // The three shared pointers are the very objects held by the Python wrappers, so later changes
  // to the configuration, new cards or recorded costs are visible from both sides.
  auto router = std::make_shared<res::SpendGovernorRouter>(catalog_of(catalog), std::move(cfg), std::move(led),
                                                           filter_of(compliance), scope_of(compliance));
  // The filter object may be moved only now, since filter_of and scope_of both read it in the
  // statement above.
  return PyRouter{std::move(router), std::move(compliance)};
}

// Every element is checked before the list is returned, so the ranking receives no null card.
std::vector<res::CardPtr> cards_of(py::handle cards) {
  std::vector<res::CardPtr> out;
  for (py::handle c : cards) out.push_back(card_of(c));
  return out;
}

}  // namespace

// The order of the sections matters: a default argument such as SpeedClass.MEDIUM is converted to
// a Python object at the moment the constructor is bound, so its enum must already exist.
PYBIND11_MODULE(spend_governor, m) {
  vt::bind::install_common(m);
  m.doc() = "The model budget: cards, routing policies, the month-to-date ledger and the budget router.";

  // ------------------------------------------------------------- enums
  auto speed = vt::bind::StrEnum<res::SpeedClass>::create(m, {.doc = "Coarse latency tier of a model."});
  // The enum is a Python class and not a pybind11 one, so there is no def_property for it; a
  // property object is made by hand and set on the class. SpeedClass.FAST.rank then gives 1.0 and
  // SpeedClass.MEDIUM.rank 0.5.
  py::object property = py::module_::import("builtins").attr("property");
  py::setattr(speed.cls(), "rank",
              property(py::cpp_function(
                  [](py::handle self) {
                    // Converts the enum member back to its C++ value through the cached enum type,
                    // so the function needs no capture of the local `speed` object.
                    return res::speed_rank(vt::bind::StrEnum<res::SpeedClass>::cached("core.resources.spend_governor").from_py(self));
                  },
                  py::name("rank"))));
  vt::bind::StrEnum<res::PolicyMode>::create(m, {.doc = "How a capability chooses its model."});

  // ------------------------------------------------------------- cards
  py::class_<res::ModelCard, CardHolder> card(m, "ModelCard", "Pricing and capability record of one concrete model.");
  // The aggregate is filled by position, so the order here must follow the field order of
  // ModelCard. Input and output price are both double, and swapping those two fields would still
  // compile.
  card.def(py::init([](std::string vendor, std::string model, double input_cost, double output_cost, double quality,
                       res::SpeedClass speed_class, std::string provider, long long context_window, bool enabled) {
             auto built = std::make_shared<res::ModelCard>(
                 res::ModelCard{std::move(vendor), std::move(model), input_cost, output_cost, quality, speed_class,
                                std::move(provider), context_window, enabled});
             // Checked before the object reaches Python: a NaN or infinite price raises instead of
             // giving a card. A negative price or a quality above 1 passes, as validate looks only
             // at whether prices are finite.
             built->validate();
             return built;
           }),
           py::arg("vendor"), py::arg("model"), py::arg("input_cost_per_1k"), py::arg("output_cost_per_1k"),
           py::arg("quality") = 0.0, py::arg_v("speed", res::SpeedClass::Medium, "SpeedClass.MEDIUM"),
           py::arg("provider") = "", py::arg("context_window") = 0, py::arg("enabled") = true);
  // Read-only on purpose of sharing: the same card may be read by a routing thread that does not
  // hold the GIL, and writable attributes would let Python change it in the middle of a decision.
  card.def_readonly("vendor", &res::ModelCard::vendor)
      .def_readonly("model", &res::ModelCard::model)
      .def_readonly("input_cost_per_1k", &res::ModelCard::input_cost_per_1k)
      .def_readonly("output_cost_per_1k", &res::ModelCard::output_cost_per_1k)
      .def_readonly("quality", &res::ModelCard::quality)
      .def_readonly("speed", &res::ModelCard::speed)
      .def_readonly("provider", &res::ModelCard::provider)
      .def_readonly("context_window", &res::ModelCard::context_window)
      .def_readonly("enabled", &res::ModelCard::enabled)
      .def_property_readonly("key", &res::ModelCard::key)
      .def_property_readonly("factory_provider", &res::ModelCard::factory_provider)
      .def("cost_for", &res::ModelCard::cost_for, py::arg("input_tokens"), py::arg("output_tokens"),
           "The price in USD of a call with these token counts.")
      .def("blended_cost_per_1k", &res::ModelCard::blended_cost_per_1k, py::arg("output_ratio") = 0.5,
           "The price in USD of 1,000 tokens with this share of output tokens.");
  vt::bind::detail::finish_record(card,
                                  {"vendor", "model", "input_cost_per_1k", "output_cost_per_1k", "quality", "speed",
                                   "provider", "context_window", "enabled"},
                                  {.frozen = true, .dict_methods = {}});

  py::class_<res::ModelCatalog, std::shared_ptr<res::ModelCatalog>> catalog(
      m, "ModelCatalog", "Model cards by vendor:model key, in first-registration order.");
  catalog
      .def(py::init([](vt::bind::As<"Optional[Iterable[core.resources.spend_governor.ModelCard]]"> cards) {
             // Registers in iteration order, so a repeated key keeps its first position and takes
             // the last card: a:x, b:y, then a new a:x leaves two cards, the new a:x in front. A
             // wrong element raises before the catalogue is returned.
             auto out = std::make_shared<res::ModelCatalog>();
             if (!cards.is_none())
               for (py::handle c : cards) out->register_card(card_of(c));
             return out;
           }),
           py::arg("cards") = py::none())
      .def(
          "register", [](res::ModelCatalog& self, vt::bind::As<"core.resources.spend_governor.ModelCard"> c) { self.register_card(card_of(c)); }, py::arg("card"),
          "Adds the card to the catalog.")
      .def(
          "get",
          [](const res::ModelCatalog& self, const std::string& vendor, const std::string& model) {
            // The lookup includes disabled cards, so a card found here is not necessarily one the
            // router would consider.
            return card_to_py(self.get(vendor, model));
          },
          py::arg("vendor"), py::arg("model"), "The card of that vendor and model, or None.")
      .def(
          "all", [](const res::ModelCatalog& self, bool include_disabled) { return cards_to_py(self.all(include_disabled)); },
          py::kw_only(), py::arg("include_disabled") = false,
          "The catalog's cards; the disabled ones too when include_disabled.")
      .def(
          "for_vendor", [](const res::ModelCatalog& self, const std::string& vendor) { return cards_to_py(self.for_vendor(vendor)); },
          py::arg("vendor"),
          "The vendor's cards.");
  py::cpp_function catalog_from_mapping(
      [](py::handle cls, py::handle rows) {
        // The cards travel as a Python list because the result is made by calling cls, which gives
        // a subclass its own type and runs its constructor.
        py::list cards;
        // The loop keeps the returned vector alive until it ends, so each card can be moved out of
        // it instead of copied.
        for (auto& c : res::cards_from_rows(rows_json(rows)))
          cards.append(py::cast(std::make_shared<res::ModelCard>(std::move(c))));
        return cls(cards);
      },
      py::name("from_mapping"), py::arg("cls"), py::arg("rows"),
      "Built from its configuration mapping.");
  // pybind11's static methods receive no class argument, so a real classmethod object is built
  // around the function. PyClassMethod_New returns a new reference, hence steal and not borrow.
  // The other from_mapping and from_config methods are attached the same way.
  py::setattr(catalog, "from_mapping", py::reinterpret_steal<py::object>(PyClassMethod_New(catalog_from_mapping.ptr())));

  m.def(
      "_opt_str",
      [](py::handle v) -> py::object {
        // None and strings come back as the same object, with an empty string kept apart from
        // None. Other values get Python's str() text, so 5 becomes "5".
        if (v.is_none() || PyUnicode_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
        return vt::bind::text_out(res::rows::text(row_json(v)));
      },
      py::arg("v"));
  m.def(
      "_opt_float",
      [](py::handle v) -> py::object {
        // None stays None, meaning no value, and is not turned into 0.0. Everything else follows
        // float(): True gives 1.0, "2.5" gives 2.5, and text that is no number raises.
        if (v.is_none()) return py::none();
        return py::float_(res::rows::real(row_json(v)));
      },
      py::arg("v"));

  // ---------------------------------------------------------- policies
  py::class_<res::RoutingPolicy, PolicyHolder> policy(m, "RoutingPolicy",
                                                      "How one capability chooses its model: pin, ratio or budget.");
  policy.def(py::init([](res::PolicyMode mode, std::optional<std::string> vendor, std::optional<std::string> model,
                         double qw, double cw, double sw, std::optional<double> monthly, double min_quality,
                         long long est_in, long long est_out) {
               // Filled by position like the card, and with several neighbouring doubles: the
               // three weights must keep the order quality, cost, speed, or they would change
               // places without a compile error.
               res::RoutingPolicy p{mode, std::move(vendor), std::move(model), qw, cw, sw, monthly, min_quality,
                                    est_in, est_out};
               // A policy that breaks a rule raises here, so the policies Python constructs
               // directly have passed validation before a configuration can hold them.
               p.validate();
               return std::make_shared<res::RoutingPolicy>(std::move(p));
             }),
             py::arg_v("mode", res::PolicyMode::Ratio, "PolicyMode.RATIO"), py::arg("vendor") = py::none(),
             py::arg("model") = py::none(), py::arg("quality_weight") = 1.0, py::arg("cost_weight") = 1.0,
             py::arg("speed_weight") = 0.0, py::arg("monthly_usd") = py::none(), py::arg("min_quality") = 0.0,
             py::arg("est_input_tokens") = 1000, py::arg("est_output_tokens") = 500);
  // Read-only for the same reason as the card's attributes. To change a capability's routing,
  // build a new policy and assign it to the configuration.
  policy.def_readonly("mode", &res::RoutingPolicy::mode)
      .def_readonly("vendor", &res::RoutingPolicy::vendor)
      .def_readonly("model", &res::RoutingPolicy::model)
      .def_readonly("quality_weight", &res::RoutingPolicy::quality_weight)
      .def_readonly("cost_weight", &res::RoutingPolicy::cost_weight)
      .def_readonly("speed_weight", &res::RoutingPolicy::speed_weight)
      .def_readonly("monthly_usd", &res::RoutingPolicy::monthly_usd)
      .def_readonly("min_quality", &res::RoutingPolicy::min_quality)
      .def_readonly("est_input_tokens", &res::RoutingPolicy::est_input_tokens)
      .def_readonly("est_output_tokens", &res::RoutingPolicy::est_output_tokens);
  vt::bind::detail::finish_record(policy,
                                  {"mode", "vendor", "model", "quality_weight", "cost_weight", "speed_weight",
                                   "monthly_usd", "min_quality", "est_input_tokens", "est_output_tokens"},
                                  {.frozen = true, .dict_methods = {}});
  py::cpp_function policy_from_mapping(
      [](py::handle, py::handle row) {
        // cls is ignored, so calling this on a subclass still returns a plain RoutingPolicy; the
        // catalogue's from_mapping differs in that it calls cls.
        return policy_to_py(std::make_shared<const res::RoutingPolicy>(res::RoutingPolicy::from_row(row_json(row))));
      },
      py::name("from_mapping"), py::arg("cls"), py::arg("row"),
      "Built from its configuration mapping.");
  py::setattr(policy, "from_mapping", py::reinterpret_steal<py::object>(PyClassMethod_New(policy_from_mapping.ptr())));

  // With the default shape of 1000 input and 500 output tokens the result is 500 / 1500, about
  // 0.333.
  m.def(
      "_output_ratio", [](py::handle p) { return res::output_ratio(*policy_of(p)); }, py::arg("policy"));

  // No constructor is bound, so Python obtains a view only from RoutingConfig.overrides. Each
  // method goes to the configuration at the time of the call and nothing is cached in the view.
  py::class_<PolicyOverrides>(m, "_PolicyOverrides", "The live per-capability overrides of a RoutingConfig.")
      .def("__getitem__",
           [](const PolicyOverrides& o, py::handle key) {
             // A key that is not a str cannot be present, so it is reported as missing with
             // KeyError, as a dict would do, and not as a type error. Only storing under such a
             // key is a TypeError.
             res::PolicyPtr p = PyUnicode_Check(key.ptr()) ? o.config->get_override(key.cast<std::string>()) : nullptr;
             if (!p) {
               // Sets the error with the caller's own key object; error_already_set then carries
               // the pending Python error through the C++ frames.
               PyErr_SetObject(PyExc_KeyError, key.ptr());
               throw py::error_already_set();
             }
             return policy_to_py(p);
           })
      .def("__setitem__",
           [](const PolicyOverrides& o, py::handle key, py::handle value) {
             if (!PyUnicode_Check(key.ptr())) throw py::type_error("override keys must be str, not " + type_name(key));
             o.config->put_override(key.cast<std::string>(), policy_of(value, "an override"));
           })
      .def("__delitem__",
           [](const PolicyOverrides& o, py::handle key) {
             // Erasing and testing for presence are one call, so no other thread can remove the
             // key between a check and the deletion.
             if (!PyUnicode_Check(key.ptr()) || !o.config->erase_override(key.cast<std::string>())) {
               PyErr_SetObject(PyExc_KeyError, key.ptr());
               throw py::error_already_set();
             }
           })
      .def("__contains__",
           [](const PolicyOverrides& o, py::handle key) {
             return PyUnicode_Check(key.ptr()) && o.config->get_override(key.cast<std::string>()) != nullptr;
           })
      .def("__len__", [](const PolicyOverrides& o) { return o.config->override_count(); })
      .def("__iter__", [](const PolicyOverrides& o) { return py::iter(overrides_dict(*o.config).attr("keys")()); })
      .def("keys", [](const PolicyOverrides& o) { return overrides_dict(*o.config).attr("keys")(); })
      .def("values", [](const PolicyOverrides& o) { return overrides_dict(*o.config).attr("values")(); })
      .def("items", [](const PolicyOverrides& o) { return overrides_dict(*o.config).attr("items")(); })
      .def("copy", [](const PolicyOverrides& o) { return overrides_dict(*o.config); })
      .def(
          "get",
          [](const PolicyOverrides& o, py::handle key, py::object dflt) -> py::object {
            res::PolicyPtr p = PyUnicode_Check(key.ptr()) ? o.config->get_override(key.cast<std::string>()) : nullptr;
            return p ? policy_to_py(p) : dflt;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def("update",
           [](const PolicyOverrides& o, py::handle mapping) {
             // The whole mapping is converted before the first put, so a bad entry changes
             // nothing. The puts themselves are separate steps, and a router working at the same
             // time may see some new policies and not yet the others.
             for (auto& [key, p] : overrides_of(mapping)) o.config->put_override(key, p);
           })
      .def(
          "pop",
          [](const PolicyOverrides& o, py::handle key, py::object dflt) -> py::object {
            res::PolicyPtr p = PyUnicode_Check(key.ptr()) ? o.config->get_override(key.cast<std::string>()) : nullptr;
            // The policy is fetched first because erasing does not return it. If the key has gone
            // by the time of the erase, the call falls through to the default or the KeyError as
            // for an absent key.
            if (p && o.config->erase_override(key.cast<std::string>())) return policy_to_py(p);
            // Ellipsis marks that no default was given, which leaves None usable as a real
            // default: pop("x", None) returns None for a missing key, pop("x") raises KeyError.
            if (!dflt.is(py::ellipsis())) return dflt;
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
          },
          py::arg("key"), py::arg("default") = py::ellipsis())
      .def("clear", [](const PolicyOverrides& o) { o.config->set_overrides({}); })
      .def("__eq__",
           [](const PolicyOverrides& o, py::handle other) -> py::object {
             if (py::isinstance<PolicyOverrides>(other))
               return py::bool_(overrides_dict(*o.config).equal(overrides_dict(*other.cast<const PolicyOverrides&>().config)));
             // NotImplemented lets Python try the other operand's comparison before it settles on
             // unequal, so comparing with an unrelated type does not raise.
             if (!res::pyb::is_mapping(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(overrides_dict(*o.config).equal(py::dict(py::reinterpret_borrow<py::object>(other))));
           })
      .def("__repr__", [](const PolicyOverrides& o) { return py::repr(overrides_dict(*o.config)); });
  // Equality goes by content and the content can change, so a hash could not stay consistent with
  // it; hash() raises TypeError instead.
  py::setattr(m.attr("_PolicyOverrides"), "__hash__", py::none());
  // Makes isinstance checks against Mapping and MutableMapping succeed. Registration adds no
  // methods, unlike inheritance, so each mapping method the view offers has to be bound above.
  py::module_::import("collections.abc").attr("MutableMapping").attr("register")(m.attr("_PolicyOverrides"));

  // The overrides getter takes the shared_ptr and not a reference, because the view must share
  // ownership of the configuration. Assigning to overrides converts the new mapping in full and
  // then replaces the old set in one call, whereas update() on the view adds to it.
  py::class_<res::RoutingConfig, std::shared_ptr<res::RoutingConfig>> config(
      m, "RoutingConfig", "Per-capability routing policies and the default for every other capability.");
  config
      .def(py::init([](vt::bind::As<"Optional[core.resources.spend_governor.RoutingPolicy]"> dflt, vt::bind::As<"Optional[dict[str, core.resources.spend_governor.RoutingPolicy]]"> overrides) {
             return std::make_shared<res::RoutingConfig>(dflt.is_none() ? nullptr : policy_of(dflt, "default"),
                                                         overrides_of(overrides));
           }),
           py::arg_v("default", py::none(), "<factory>"), py::arg_v("overrides", py::none(), "<factory>"))
      .def_property(
          "default", [](const res::RoutingConfig& c) { return policy_to_py(c.default_policy()); },
          [](res::RoutingConfig& c, py::handle p) { c.set_default(policy_of(p, "default")); })
      .def_property(
          "overrides",
          [](const std::shared_ptr<res::RoutingConfig>& c) { return PolicyOverrides{c}; },
          [](res::RoutingConfig& c, py::handle mapping) { c.set_overrides(overrides_of(mapping)); })
      .def(
          "policy_for", [](const res::RoutingConfig& c, const std::string& capability) { return policy_to_py(c.policy_for(capability)); },
          py::arg("capability"),
          "The routing policy of the capability: its override, else the default.")
      .def("__eq__",
           [](const res::RoutingConfig& c, py::handle other) -> py::object {
             if (!py::isinstance<res::RoutingConfig>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             // Compares defaults and overrides by key, so two configurations with the same
             // overrides in a different order are equal.
             return py::bool_(c.same_as(other.cast<const res::RoutingConfig&>()));
           })
      .def("__repr__", [](const res::RoutingConfig& c) {
        return "RoutingConfig(default=" + py::repr(policy_to_py(c.default_policy())).cast<std::string>() +
               ", overrides=" + py::repr(overrides_dict(c)).cast<std::string>() + ")";
      });
  // Unhashable for the same reason as the view: a mutable object compared by content.
  py::setattr(config, "__hash__", py::none());
  // As with RoutingPolicy.from_mapping, cls is unused and a subclass still yields a RoutingConfig.
  py::cpp_function config_from_mapping(
      [](py::handle, py::handle row) { return res::RoutingConfig::from_row(row_json(row)); }, py::name("from_mapping"),
      py::arg("cls"), py::arg("row"),
      "Built from its configuration mapping.");
  py::setattr(config, "from_mapping", py::reinterpret_steal<py::object>(PyClassMethod_New(config_from_mapping.ptr())));

  // ------------------------------------------------------------ ledger
  py::class_<res::LedgerState> state(m, "LedgerState", "Snapshot of a ledger's month: period, spend, calls.");
  state.def(py::init([](std::string period, double spent_usd, long long calls) {
              return res::LedgerState{std::move(period), spent_usd, calls};
            }),
            py::arg("period"), py::arg("spent_usd"), py::arg("calls"));
  // Unlike cards and policies this record is not frozen, so its fields may be edited between
  // saving and loading. The ledger keeps no link to it.
  vt::bind::def_record(state, {.frozen = false, .dict_methods = {}}, vt::bind::field("period", &res::LedgerState::period),
                       vt::bind::field("spent_usd", &res::LedgerState::spent_usd),
                       vt::bind::field("calls", &res::LedgerState::calls));

  // Each method drops the GIL before it can wait on the ledger's mutex, so a thread blocked there
  // does not stall the interpreter. When the host supplied a clock, clock_of takes the GIL back
  // just for that call.
  py::class_<res::BudgetLedger, std::shared_ptr<res::BudgetLedger>>(
      m, "BudgetLedger", "Month-to-date model spend, overall and per capability; rolls over with the calendar month.")
      .def(py::init([](vt::bind::As<"Optional[Callable[[], float]]"> now_fn) { return std::make_shared<res::BudgetLedger>(clock_of(std::move(now_fn))); }),
           py::arg("now_fn") = py::none())
      .def("record", &res::BudgetLedger::record, py::arg("cost_usd"), py::arg("capability") = "", vt::bind::release_gil(),
           "Charges a cost to this month's ledger, under a capability when one is named.")
      .def("spent", &res::BudgetLedger::spent, vt::bind::release_gil(),
           "USD charged this month.")
      .def("spent_by", &res::BudgetLedger::spent_by, py::arg("capability"), vt::bind::release_gil(),
           "USD charged this month under the capability.")
      .def("remaining", &res::BudgetLedger::remaining, py::arg("monthly_usd"), vt::bind::release_gil(),
           "USD left of the monthly ceiling this month, never below 0.")
      .def("fraction_used", &res::BudgetLedger::fraction_used, py::arg("monthly_usd"), vt::bind::release_gil(),
           "This month's share of the monthly ceiling used; 1.0 for a ceiling of 0 or less.")
      .def("state", &res::BudgetLedger::state, vt::bind::release_gil(),
           "The ledger's month, total and calls, for saving.")
      .def(
          "load_state",
          [](res::BudgetLedger& ledger, const res::LedgerState& state) {
            // The state is the caller's mutable record: copied while the GIL keeps other threads off it.
            const res::LedgerState copy = state;
            // The GIL is released here and not by release_gil() on the binding, which would have
            // dropped it before the copy above was made.
            vt::bind::without_gil([&] { ledger.load_state(copy); });
          },
          py::arg("state"),
          "Installs a saved state's month, total and calls.");

  // ------------------------------------------------------------ router
  py::class_<res::RoutingDecision> decision(m, "RoutingDecision", "The card chosen for a capability, and why.");
  decision.def(py::init([](std::string capability, vt::bind::As<"core.resources.spend_governor.ModelCard | None"> card_obj, res::PolicyMode mode, double cost,
                           bool degraded, bool blocked, std::string reason) {
                 // None becomes a null card, and ok is then False whatever blocked says, since it
                 // needs both a card and an unblocked decision.
                 return res::RoutingDecision{std::move(capability), card_obj.is_none() ? nullptr : card_of(card_obj),
                                             mode, cost, degraded, blocked, std::move(reason)};
               }),
               py::arg("capability"), py::arg("card"), py::arg("mode"), py::arg("estimated_cost_usd"),
               py::arg("degraded"), py::arg("blocked"), py::arg("reason"));
  // The card has its own getter because the member points to a const ModelCard; card_to_py turns
  // it into the registered holder type and a null into None.
  decision.def_readonly("capability", &res::RoutingDecision::capability)
      .def_property_readonly("card", [](const res::RoutingDecision& d) { return card_to_py(d.card); })
      .def_readonly("mode", &res::RoutingDecision::mode)
      .def_readonly("estimated_cost_usd", &res::RoutingDecision::estimated_cost_usd)
      .def_readonly("degraded", &res::RoutingDecision::degraded)
      .def_readonly("blocked", &res::RoutingDecision::blocked)
      .def_readonly("reason", &res::RoutingDecision::reason)
      .def_property_readonly("ok", &res::RoutingDecision::ok);
  vt::bind::detail::finish_record(
      decision, {"capability", "card", "mode", "estimated_cost_usd", "degraded", "blocked", "reason"},
      {.frozen = true, .dict_methods = {}});

  // Static, because select and route can raise this long after module initialisation has returned.
  static vt::bind::NamedException no_model(m, "NoAffordableModel", PyExc_RuntimeError,
                                           "Raised when no compliant, enabled card fits the routing policy.");
  no_model.translate<res::NoAffordableModel>();

  // For example, [2, 4, 6] gives [0, 0.5, 1] when higher is better and [1, 0.5, 0] when lower is;
  // [3, 3] gives [1, 1], so a criterion on which all cards agree favours none of them.
  m.def(
      "_norm", [](const std::vector<double>& values, bool higher_better) { return res::norm(values, higher_better); },
      py::arg("values"), py::kw_only(), py::arg("higher_better"),
      "Min-max normalize to [0, 1]; flat sets map to all-1.0 (neutral).");

  py::class_<PyRouter> router(m, "SpendGovernorRouter",
                              "Chooses one model card per capability under its routing policy and charges the "
                              "estimate to the month-to-date ledger.");
  // A copy for Python to read: the C++ router uses its own compile-time constant, so assigning to
  // this attribute does not move the threshold.
  router.attr("_PRESSURE_THRESHOLD") = res::SpendGovernorRouter::kPressureThreshold;
  router
      .def(py::init([](vt::bind::As<"core.resources.spend_governor.ModelCatalog"> catalog_obj, vt::bind::As<"Optional[core.resources.spend_governor.RoutingConfig]"> config_obj, vt::bind::As<"Optional[core.resources.spend_governor.BudgetLedger]"> ledger_obj, vt::bind::As<"Optional[Callable[..., Any]]"> filter) {
             return make_router(catalog_obj, config_obj, ledger_obj, std::move(filter));
           }),
           py::arg("catalog"), py::arg("config") = py::none(), py::arg("ledger") = py::none(),
           py::arg("compliance_filter") = py::none())
      .def_property_readonly("ledger", [](const PyRouter& r) { return r.router->ledger(); })
      .def_property_readonly("_catalog", [](const PyRouter& r) { return r.router->catalog(); })
      .def_property_readonly("_config", [](const PyRouter& r) { return r.router->config(); })
      .def_property_readonly("_ledger", [](const PyRouter& r) { return r.router->ledger(); })
      .def_property_readonly("_compliance", [](const PyRouter& r) { return r.compliance; })
      .def(
          "select",
          [](const PyRouter& r, const std::string& capability) {
            // The capability string is already a C++ copy, so it can be read without the GIL. The
            // decision is converted to Python only after the lambda has returned and the GIL is
            // held again.
            return vt::bind::without_gil([&] { return r.router->select(capability); });
          },
          py::arg("capability"), "The decision for the capability; records nothing.")
      .def(
          "route",
          [](const PyRouter& r, const std::string& capability) {
            // What is charged is the estimate, not the cost of a finished call: a card at 0.01 in
            // and 0.03 out per 1,000 tokens with a shape of 1000 and 500 tokens adds 0.01 + 0.015
            // = 0.025 USD. A blocked decision adds nothing.
            return vt::bind::without_gil([&] { return r.router->route(capability); });
          },
          py::arg("capability"), "select(), then the estimate of an ok decision is charged to the ledger.")
      .def(
          "budget_status",
          [](const PyRouter& r, const std::string& capability) {
            // Two steps, since the JSON value can be built without the GIL but the Python objects
            // made from it cannot.
            auto status = vt::bind::without_gil([&] { return r.router->budget_status(capability); });
            return vt::bind::to_py(status);
          },
          py::arg("capability"), "A JSON-able snapshot for a future telemetry lane / Model Routing UI.")
      .def(
          "_candidates",
          [](const PyRouter& r, py::handle p) {
            // Holds a share of the policy, so it stays alive while the GIL is released even if
            // another thread drops the last Python reference. The _select methods below do the
            // same.
            auto pol = policy_of(p);
            // The filter, if there is one, takes the GIL back through its scope while candidates
            // runs; the resulting list is built after the release has ended.
            return cards_to_py(vt::bind::without_gil([&] { return r.router->candidates(*pol); }));
          },
          py::arg("policy"))
      .def(
          "_select_pin",
          [](const PyRouter& r, const std::string& capability, py::handle p) {
            auto pol = policy_of(p);
            return vt::bind::without_gil([&] { return r.router->select_pin(capability, *pol); });
          },
          py::arg("capability"), py::arg("policy"))
      .def(
          "_select_ratio",
          [](const PyRouter& r, const std::string& capability, py::handle p) {
            auto pol = policy_of(p);
            return vt::bind::without_gil([&] { return r.router->select_ratio(capability, *pol); });
          },
          py::arg("capability"), py::arg("policy"))
      .def(
          "_select_budget",
          [](const PyRouter& r, const std::string& capability, py::handle p) {
            auto pol = policy_of(p);
            return vt::bind::without_gil([&] { return r.router->select_budget(capability, *pol); });
          },
          py::arg("capability"), py::arg("policy"))
      .def(
          "_rank_by_ratio",
          [](const PyRouter& r, py::handle cards, py::handle p) {
            auto list = cards_of(cards);
            auto pol = policy_of(p);
            // rank_by_ratio requires at least one card, so an empty list is turned into a
            // ValueError here instead of breaking that precondition.
            if (list.empty()) throw py::value_error("_rank_by_ratio needs at least one card");
            return card_to_py(r.router->rank_by_ratio(list, *pol));
          },
          py::arg("cards"), py::arg("policy"));
  py::cpp_function router_from_config(
      [](py::handle cls, py::handle section, py::handle ledger_obj, py::object filter) -> py::object {
        // A section whose enabled value is falsy gives None and not a router, so callers have to
        // be ready for that. Its catalogue and routing methods are not called in that case.
        if (!res::pyb::truthy(attr_or_none(section, "enabled"))) return py::none();
        py::object cards = section.attr("to_catalog")();
        py::object routing = section.attr("to_routing_config")();
        // Calls cls, so a subclass gets an instance of its own type; the arguments go by position
        // and its constructor must accept them in this order. A ledger of None lets the router
        // create its own.
        return cls(cards, routing, ledger_obj, filter);
      },
      py::name("from_config"), py::arg("cls"), py::arg("spend_governor_config"), py::kw_only(),
      py::arg("ledger") = py::none(), py::arg("compliance_filter") = py::none(),
      "A router from the spend-governor configuration section.");
  py::setattr(router, "from_config", py::reinterpret_steal<py::object>(PyClassMethod_New(router_from_config.ptr())));
}
