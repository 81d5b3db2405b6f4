/*
 * Builds Python record classes from vt::model schemas and moves values between Python objects and
 * the JSON that vt::model validates. define() gives a class a pointer to its schema and registers
 * it under the schema's address; the methods inherited from BaseModel find the schema again
 * through the instance's type. Construction turns the keywords into JSON, validates it and writes
 * the converted results to the instance __dict__, and assignment does the same for one field.
 * Dumps, comparison and repr read that __dict__ back in schema order. The base classes and the
 * registry live in one owner module, so create_base has to run there before a class can be
 * defined.
 */
#include "bind/model.hpp"

#include <cstdint>
#include <set>

#include "bind/args.hpp"
#include "bind/exceptions.hpp"
#include "bind/json.hpp"
#include "bind/lazy.hpp"
#include "bind/records.hpp"

namespace py = pybind11;
namespace vm = vt::model;

namespace vt::bind::model {
namespace {

constexpr const char* kOwnerModule = "core.model_base";
constexpr const char* kSchemaAttr = "__vt_schema__";
constexpr const char* kEnumsAttr = "__vt_enums__";
// PyCapsule_GetPointer compares this name with the one the capsule was made with, so define() and
// schema_of() must use the same constant.
constexpr const char* kCapsuleName = "vt.model.Schema";
// Shown for a non-empty secret whatever its length; an empty secret shows as an empty string.
constexpr const char* kMask = "**********";

// Handles live for the process (never released after the interpreter is
// gone); one set per extension module.
py::object*& owner_slot() {
  static py::object* owner = nullptr;
  return owner;
}

// create_base fills the slot in the owner's own extension module. In other extension modules the
// slot starts empty, and the first call imports the owner.
py::object& owner() {
  if (!owner_slot()) owner_slot() = new py::object(py::module_::import(kOwnerModule));
  return *owner_slot();
}

py::handle object_type() { return reinterpret_cast<PyObject*>(&PyBaseObject_Type); }

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

py::object path_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("pathlib").attr("Path"); });
}

py::object enum_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("enum").attr("Enum"); });
}

// Dicts and their subclasses pass without an import; other types count if they are registered with
// or derive from collections.abc.Mapping.
bool is_mapping(py::handle obj) {
  if (PyDict_Check(obj.ptr())) return true;
  static vt::bind::Lazy<py::object> mapping;
  return py::isinstance(obj, mapping.get([] { return py::module_::import("collections.abc").attr("Mapping"); }));
}

py::iterable items_of(py::handle mapping) {
  if (PyDict_Check(mapping.ptr())) return py::reinterpret_borrow<py::dict>(mapping).attr("items")();
  return mapping.attr("items")();
}

std::string type_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>(); }

std::string qualname(py::handle cls) { return py::str(cls.attr("__qualname__")).cast<std::string>(); }

// The live __dict__, not a copy: writes through it change the instance and bypass __setattr__, so
// callers must put only converted values there.
py::dict dict_of(py::handle obj) { return py::reinterpret_borrow<py::dict>(obj.attr("__dict__")); }

// A field that is absent reads as None, so a record made by __new__ alone can still be printed or
// compared.
py::object field_value(const py::dict& d, const std::string& name) {
  PyObject* v = PyDict_GetItemString(d.ptr(), name.c_str());  // borrowed
  return v ? py::reinterpret_borrow<py::object>(v) : py::object(py::none());
}

// The lookup goes through normal class attributes, so a Python subclass of a defined class
// inherits its schema. BaseModel itself has none and ends in the TypeError.
const vm::Schema& schema_of(py::handle cls) {
  py::object capsule = py::getattr(cls, kSchemaAttr, py::none());
  if (capsule.is_none())
    throw py::type_error(qualname(cls) + " declares no fields; use one of its subclasses");
  auto* schema = static_cast<const vm::Schema*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
  if (!schema) throw py::error_already_set();
  return *schema;
}

// A schema is identified by its address, not its name or content. It must therefore stay at one
// place for as long as its class is in use; an equal copy elsewhere counts as another schema.
py::int_ key_of(const vm::Schema& schema) { return py::int_(reinterpret_cast<std::uintptr_t>(&schema)); }

// Kept as an attribute of the owner module, so that extension modules with separate statics still
// share one table of classes.
py::dict registry() { return owner().attr("_classes"); }

std::string secret_text(py::handle secret) { return secret.attr("get_secret_value")().cast<std::string>(); }

template <class F>
void add_method(py::handle cls, const char* name, F&& f, const char* doc = "") {
  // Setting the attribute on a finished class also updates the matching type slot, which is what
  // makes names such as __eq__ and __repr__ take effect for the operators.
  py::cpp_function method(std::forward<F>(f), py::name(name), py::is_method(cls), py::doc(doc));
  py::setattr(cls, name, method);
}

// pybind11 takes any function named __init__ for a constructor of its own
// instances, so the function carries the class's name; wrapped as an
// instance method it binds like a def.
template <class F>
void add_init(py::handle cls, F&& f, const char* doc = "") {
  const std::string name = py::str(cls.attr("__name__")).cast<std::string>();
  py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::arg("self"), py::doc(doc));
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, "__init__", method);
}

// The function receives the class as its first argument, so when names are given through `extra`
// they must include one for it, as model_validate does with "cls".
template <class F, class... Extra>
void add_classmethod(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::object method = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

// ---- Python -> JSON input --------------------------------------------------

// Any host value as validation input. Values JSON cannot hold (and records of
// other classes) become opaque: every field refuses them by type.
vt::json::Value lenient(py::handle v) {
  PyObject* p = v.ptr();
  if (p == Py_None) return nullptr;
  // Members of enums that derive from str or int are caught here too, as subclasses, so only other
  // enums reach the enum test below.
  if (PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) {
    try {
      return to_json(v);
    } catch (py::error_already_set&) {
      return vm::opaque(type_name(v));  // lone surrogates and the like
    }
  }
  // The JSON side holds secrets as clear text; py_of wraps the validated text in SecretStr again.
  if (py::isinstance(v, secret_str())) return secret_text(v);
  if (py::isinstance(v, base_model())) return vm::opaque(type_name(v));
  if (py::isinstance(v, enum_class())) return lenient(v.attr("value"));
  // Tested on the type, where os.fspath also looks. Path("a/b") becomes the text "a/b"; an object
  // whose path is bytes becomes opaque.
  if (py::hasattr(py::type::handle_of(v), "__fspath__")) {
    py::object text = py::module_::import("os").attr("fspath")(v);
    return PyUnicode_Check(text.ptr()) ? lenient(text) : vm::opaque(type_name(v));
  }
  // A set's items come out in its iteration order, which callers can't rely on.
  if (PyList_Check(p) || PyTuple_Check(p) || PyAnySet_Check(p)) {
    vt::json::Value out = vt::json::Value::array();
    for (py::handle item : v) out.push_back(lenient(item));
    return out;
  }
  if (is_mapping(v)) {
    vt::json::Value out = vt::json::Value::object();
    for (py::handle kv : items_of(v)) {
      auto pair = py::reinterpret_borrow<py::tuple>(kv);
      // str(key) as UTF-8 with lone surrogates kept, as json.dumps keeps them.
      py::object key = py::reinterpret_steal<py::object>(
          PyUnicode_AsEncodedString(py::str(pair[0]).ptr(), "utf-8", "surrogatepass"));
      if (!key) throw py::error_already_set();
      // Keys are joined by their text and the later one wins: {1: "a", "1": "b"} becomes {"1":
      // "b"}.
      out[key.cast<std::string>()] = lenient(pair[1]);
    }
    return out;
  }
  // Whatever is left gets one try at to_json. A failure ends as an opaque value and not as an
  // exception, so the refusal comes from validation, together with those of the other fields.
  try {
    return to_json(v);
  } catch (py::error_already_set&) {
    return vm::opaque(type_name(v));
  } catch (const std::exception&) {
    return vm::opaque(type_name(v));
  }
}

// Declared ahead because it and field_input call each other: a section's mapping is read by
// to_input, which reads each of its fields through field_input.
vt::json::Value to_input(const vm::Schema& schema, py::handle mapping, py::dict* kept);

// For such a list f.section is the schema of the items, not of the field itself.
bool is_records(const vm::Field& f) { return f.kind == vm::Kind::List && f.item == vm::Kind::Section; }

// A host object in an any-kind field, as JSON: records through their dict.
vt::json::Value any_input(py::handle value) {
  // A record takes the second route, since lenient makes every record opaque. dump_value uses this
  // function too, for values in JSON mode.
  vt::json::Value out = lenient(value);
  return vm::is_opaque(out) ? lenient(vt::bind::json_ready(value)) : out;
}

// One field's input. A record of the section's own class stays a record:
// at the top (kept) it is used as it is, deeper down through its values.
vt::json::Value field_input(const vm::Field& f, py::handle value) {
  // None skips this block and becomes null through lenient, which leaves it to validation whether
  // the field may be null. A record of another class is no mapping, so it also falls through and
  // arrives opaque.
  if (f.kind == vm::Kind::Section && !value.is_none()) {
    if (py::isinstance(value, class_of(*f.section))) return values_of(value);
    if (is_mapping(value)) return to_input(*f.section, value, nullptr);
  }
  if (is_records(f) && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
    vt::json::Value out = vt::json::Value::array();
    for (py::handle item : value) {
      // Records in a list are not kept as objects: their values are validated again and new
      // instances are built, so an item read back is not the object that was passed in. Items that
      // are neither records nor mappings go in as they convert, for validation to judge.
      if (py::isinstance(item, class_of(*f.section)))
        out.push_back(values_of(item));
      else if (is_mapping(item))
        out.push_back(to_input(*f.section, item, nullptr));
      else
        out.push_back(lenient(item));
    }
    return out;
  }
  if (f.kind == vm::Kind::Any) return any_input(value);
  return lenient(value);
}

// `kept` collects the Python objects that skip the JSON step. Only init_from passes it; nested
// calls pass null, because a section's JSON has no place for a Python object.
vt::json::Value to_input(const vm::Schema& schema, py::handle mapping, py::dict* kept) {
  vt::json::Value out = vt::json::Value::object();
  for (py::handle kv : items_of(mapping)) {
    auto pair = py::reinterpret_borrow<py::tuple>(kv);
    py::handle key = pair[0], value = pair[1];
    std::string name = py::str(key).cast<std::string>();
    // Only a str key can name a field: the key 1 does not match a field called "1" although both
    // have the same text.
    const vm::Field* f = PyUnicode_Check(key.ptr()) ? schema.find(name) : nullptr;
    if (!f) {
      // Unknown keys are passed on only when the schema wants to refuse or warn about them;
      // otherwise they are dropped here and validation never sees them.
      if (schema.forbid_extra || schema.warn_extra) out[name] = lenient(value);
      continue;
    }
    // A section's own instance and whatever is given to an any-kind field are stored as the same
    // object, so identity survives construction. They are left out of the JSON, and init_from
    // tells validation about them by name.
    if (kept && ((f->kind == vm::Kind::Section && !value.is_none() &&
                  py::isinstance(value, class_of(*f->section))) ||
                 f->kind == vm::Kind::Any)) {
      (*kept)[py::str(name)] = value;
      continue;
    }
    out[name] = field_input(*f, value);
  }
  return out;
}

// ---- JSON -> Python values ---------------------------------------------------

py::object py_of(const vm::Field& f, const vt::json::Value& v, py::handle enums) {
  // Comes first for every kind, so a null section gives None and instance() is not called with a
  // null.
  if (v.is_null()) return py::none();
  switch (f.kind) {
    // Recurses through instance() and fill(), so nested sections are built from the inside out and
    // each is complete before its parent stores it.
    case vm::Kind::Section: return instance(*f.section, v);
    case vm::Kind::List:
      if (is_records(f)) {
        py::list out;
        for (const auto& item : v) out.append(instance(*f.section, item));
        return out;
      }
      return to_py(v);
    case vm::Kind::Path: return path_class()(v.get<std::string>());
    // The enum class is called with the validated text, so it must know every value the schema
    // accepts. A field for which define() got no enum class holds a plain str.
    case vm::Kind::Enum:
      if (!enums.is_none()) {
        py::object cls = py::reinterpret_borrow<py::dict>(enums).attr("get")(f.name);
        if (!cls.is_none()) return cls(v.get<std::string>());
      }
      return py::str(v.get<std::string>());
    case vm::Kind::Str:
      if (f.secret) return secret_str()(v.get<std::string>());
      return to_py(v);
    default: return to_py(v);
  }
}

// Fills a new record's fields, in declaration order, bypassing __setattr__.
void fill(py::handle obj, const vm::Schema& schema, const vt::json::Value& validated, const py::dict* kept) {
  py::dict d = dict_of(obj);
  py::object enums = py::getattr(py::type::handle_of(obj), kEnumsAttr, py::none());
  // Every schema field gets an entry. A kept object wins over the JSON; for the rest at() needs
  // the name to be present, so `validated` must already include the fields that were left to their
  // defaults.
  for (const auto& f : schema.fields) {
    py::str name(f.name);
    if (kept && kept->contains(name))
      d[name] = (*kept)[name];
    else
      d[name] = py_of(f, validated.at(f.name), enums);
  }
}

// Calls object.__new__ directly, so no __init__ runs, not even one a Python subclass adds. The
// instance has no fields until fill() or model_copy writes them.
py::object new_instance(py::handle cls) { return object_type().attr("__new__")(cls); }

// Shared by the constructor and model_validate. Validation finishes before fill() starts, so if it
// raises, the instance's __dict__ has not been touched.
void init_from(py::handle self, py::handle mapping) {
  const vm::Schema& schema = schema_of(py::type::handle_of(self));
  py::dict kept;
  vt::json::Value input = to_input(schema, mapping, &kept);
  // Kept fields are absent from `input`; naming them here keeps validation from treating them as
  // missing.
  std::set<std::string> preset;
  for (auto [k, v] : kept) preset.insert(k.cast<std::string>());
  fill(self, schema, vm::validate(schema, input, &preset), &kept);
}

// The counterpart of to_input and fill for a single field, with the same two exceptions: the
// section's own instance and any-kind values are returned as the same object, without a pass
// through JSON.
py::object validate_one(py::handle cls, const vm::Schema& schema, const vm::Field& f, py::handle value) {
  if (f.kind == vm::Kind::Section && !value.is_none() && py::isinstance(value, class_of(*f.section)))
    return py::reinterpret_borrow<py::object>(value);
  if (f.kind == vm::Kind::Any) return py::reinterpret_borrow<py::object>(value);
  vt::json::Value out = vm::validate_field(schema, f, field_input(f, value));
  return py_of(f, out, py::getattr(cls, kEnumsAttr, py::none()));
}

[[noreturn]] void no_such_field(py::handle obj, const std::string& name) {
  throw py::value_error("\"" + py::str(py::type::handle_of(obj).attr("__name__")).cast<std::string>() +
                        "\" object has no field \"" + name + "\"");
}

// Used by __setattr__ and model_copy. It writes to the __dict__ because a normal setattr would
// come back to __setattr__ and recurse. The old value stays if validation raises.
void set_field(py::handle obj, const std::string& name, py::handle value) {
  py::handle cls = py::type::handle_of(obj);
  const vm::Schema& schema = schema_of(cls);
  const vm::Field* f = schema.find(name);
  if (!f) no_such_field(obj, name);
  dict_of(obj)[py::str(name)] = validate_one(cls, schema, *f, value);
}

// ---- dumps --------------------------------------------------------------------

py::dict dump(py::handle obj, bool json_mode, bool exclude_none);

// Python mode keeps values such as paths, secrets and enum members as they are; JSON mode reduces
// them to plain data and masks secrets.
py::object dump_value(py::handle v, bool json_mode, bool exclude_none) {
  if (v.is_none()) return py::none();
  if (py::isinstance(v, base_model())) return dump(v, json_mode, exclude_none);
  const bool sequence = PyList_Check(v.ptr()) || PyTuple_Check(v.ptr());
  if (sequence) {
    // One record among the items is enough to dump item by item, even in Python mode, and the
    // result is then a list even for a tuple. Without records, Python mode goes on below: a list
    // is copied and a tuple is returned as it is.
    bool records = false;
    for (py::handle item : v) records = records || py::isinstance(item, base_model());
    if (records || json_mode) {
      py::list out;
      for (py::handle item : v) out.append(dump_value(item, json_mode, exclude_none));
      return out;
    }
  }
  if (json_mode) {
    if (py::isinstance(v, secret_str())) return py::str(secret_text(v).empty() ? "" : kMask);
    return to_py(any_input(v));
  }
  // The copy goes through JSON, so dict keys become text on the way: {1: "a"} comes back as {"1":
  // "a"}.
  if (PyList_Check(v.ptr()) || PyDict_Check(v.ptr())) return to_py(lenient(v));  // a copy, as a dump is
  return py::reinterpret_borrow<py::object>(v);
}

// Walks the schema and not the __dict__, so underscore attributes set on the instance don't
// appear. exclude_none is passed down and applies to nested records as well.
py::dict dump(py::handle obj, bool json_mode, bool exclude_none) {
  const vm::Schema& schema = schema_of(py::type::handle_of(obj));
  py::dict d = dict_of(obj);
  py::dict out;
  for (const auto& f : schema.fields) {
    py::str name(f.name);
    py::object v = field_value(d, f.name);
    if (exclude_none && v.is_none()) continue;
    out[name] = dump_value(v, json_mode, exclude_none);
  }
  return out;
}

// ---- the owner's classes --------------------------------------------------------

void make_base_model(py::module_& m) {
  py::dict ns;
  // pickle finds a class again by its module and qualified name, so this must be the name the
  // module is imported under.
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = py::str(
      "Base of validated records: keyword construction, model_validate, model_copy, model_dump, "
      "validated assignment, ==, repr.");
  // Python clears __hash__ by itself only when __eq__ is in the namespace at class creation. Here
  // __eq__ is added afterwards, so without this line records would keep object's hash by identity.
  ns["__hash__"] = py::none();
  // Calling type() makes an ordinary Python class, so instances have a __dict__ and hosts can
  // subclass it.
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "BaseModel", py::make_tuple(object_type()), ns);

  // Fields may hold secrets: a positional argument is refused without
  // pybind11's error, which would print every argument.
  add_init(cls, [](py::handle self, py::args args, py::kwargs data) {
    if (args.size() > 0)
      vt::bind::parse_args(py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>() + ".__init__",
                           args, py::kwargs(), {}, true);
    init_from(self, data);
  }, "BaseModel(**data: Any): the fields by keyword, validated.");

  add_classmethod(cls, "model_validate", [](py::handle cls, py::handle obj) -> py::object {
    // An instance of cls or of a subclass is returned as the same object, neither copied nor
    // validated again.
    if (py::isinstance(obj, cls)) return py::reinterpret_borrow<py::object>(obj);
    py::object inst = new_instance(cls);
    if (is_mapping(obj)) {
      init_from(inst, obj);
      return inst;
    }
    vm::validate(schema_of(cls), lenient(obj));  // raises: not a mapping
    return inst;
  }, py::arg("cls"), py::arg("obj"),
     py::doc("model_validate(cls, obj: Any) -> typing.Self: a validated instance from a mapping (an instance as it is)."));

  py::cpp_function copy_fn(
      [](py::handle self, py::handle update, bool deep) {
        // Existing values are carried over without validation, underscore attributes included;
        // only the updates are checked.
        py::handle cls = py::type::handle_of(self);
        py::object copy = new_instance(cls);
        py::dict source = dict_of(self);
        // A shallow copy shares nested sections and lists with the original, so a change inside
        // one of them shows in both records.
        py::object fields = deep ? py::module_::import("copy").attr("deepcopy")(source)
                                 : py::object(py::dict(source));
        // update() copies the entries, so the two records have separate dicts even in the shallow
        // case, where `fields` may be the source dict itself.
        dict_of(copy).attr("update")(fields);
        if (!update.is_none()) {
          if (!is_mapping(update)) throw py::type_error("update must be a mapping");
          for (py::handle kv : items_of(update)) {
            auto pair = py::reinterpret_borrow<py::tuple>(kv);
            // Updates are applied one by one. An unknown name raises ValueError and a bad value
            // ValidationError; the unfinished copy is then discarded and self is unchanged.
            set_field(copy, py::str(pair[0]).cast<std::string>(), pair[1]);
          }
        }
        return copy;
      },
      py::name("model_copy"), py::is_method(cls), py::kw_only(), py::arg("update") = py::none(),
      py::arg("deep") = false,
      py::doc("model_copy(self, *, update: Mapping[str, Any] | None = None, deep: bool = False) -> typing.Self: "
              "a copy with the updates validated."));
  py::setattr(cls, "model_copy", copy_fn);

  py::cpp_function dump_fn(
      [](py::handle self, const std::string& mode, bool exclude_none) {
        // Any other word is refused, since the comparison below would otherwise treat it as Python
        // mode.
        if (mode != "python" && mode != "json")
          throw py::value_error("mode must be 'python' or 'json', not " + py::repr(py::str(mode)).cast<std::string>());
        return dump(self, mode == "json", exclude_none);
      },
      py::name("model_dump"), py::is_method(cls), py::kw_only(), py::arg("mode") = "python",
      py::arg("exclude_none") = false);
  py::setattr(cls, "model_dump", dump_fn);

  // One line of compact JSON (secrets masked as model_dump shows them).
  py::cpp_function dump_json_fn(
      [](py::handle self) {
        // Non-ASCII text is written as it is, and fields that are None stay in the output, because
        // dump() is called with exclude_none off.
        vt::json::DumpOptions opts;
        opts.ensure_ascii = false;
        opts.item_separator = ",";
        opts.key_separator = ":";
        return vt::bind::dumps(dump(self, true, false), opts);
      },
      py::name("model_dump_json"), py::is_method(cls));
  py::setattr(cls, "model_dump_json", dump_json_fn);

  add_method(cls, "__setattr__", [](py::handle self, py::str name, py::handle value) {
    std::string text = name.cast<std::string>();
    // Schema fields come first, so a field whose name starts with an underscore is still
    // validated.
    if (schema_of(py::type::handle_of(self)).find(text)) return set_field(self, text, value);
    py::object attr = py::getattr(py::type::handle_of(self), name, py::none());
    bool descriptor = !attr.is_none() && py::hasattr(py::type::handle_of(attr), "__set__");
    // Two kinds of other names are allowed: private ones such as _cache, stored unvalidated, and
    // descriptors with __set__, such as a property a subclass defines, whose setter then runs. The
    // generic C function is called directly because setattr would end up here again.
    if (text.rfind('_', 0) == 0 || descriptor) {
      if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
      return;
    }
    no_such_field(self, text);
  });

  add_method(cls, "__eq__", [](py::handle self, py::handle other) -> py::object {
    // The types must be identical; a subclass instance with the same values gets NotImplemented,
    // which lets Python ask the other operand and then fall back to identity.
    if (!py::type::handle_of(other).is(py::type::handle_of(self)))
      return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    py::dict a = dict_of(self), b = dict_of(other);
    // Only schema fields count: underscore attributes don't affect equality, and a field missing
    // from both sides compares as None with None.
    for (const auto& f : schema_of(py::type::handle_of(self)).fields) {
      py::object x = field_value(a, f.name), y = field_value(b, f.name);
      if (!x.equal(y)) return py::bool_(false);
    }
    return py::bool_(true);
  });

  add_method(cls, "__repr__", [](py::handle self) {
    py::handle cls = py::type::handle_of(self);
    py::dict d = dict_of(self);
    std::string out = qualname(cls) + "(";
    bool first = true;
    for (const auto& f : schema_of(cls).fields) {
      if (!first) out += ", ";
      first = false;
      // Uses each value's own repr, so SecretStr masks itself and a nested record prints in the
      // same form. Fields a=1 and b="x" give Name(a=1, b='x').
      out += f.name + "=" + py::repr(field_value(d, f.name)).cast<std::string>();
    }
    return out + ")";
  });

  m.add_object("BaseModel", cls);
}

void make_secret_str(py::module_& m) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = py::str("Text that is never shown: repr and str mask it; get_secret_value() gives it.");
  // With a slot the instance has no __dict__, so vars() can't list the text.
  ns["__slots__"] = py::make_tuple("_secret_value");
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "SecretStr", py::make_tuple(object_type()), ns);
  // The slot's descriptor, through which the methods below write and read the text without going
  // through attribute lookup on the instance.
  py::object slot = cls.attr("_secret_value");
  add_init(cls, [slot](py::handle self, py::args args, py::kwargs kwargs) {
    py::object value = vt::bind::parse_args("SecretStr.__init__", args, kwargs, {{"secret_value"}}, true)[0];
    // The message names only the type, since the value itself may be confidential.
    if (!PyUnicode_Check(value.ptr()))
      throw py::type_error("SecretStr takes a str, not " + type_name(value));
    slot.attr("__set__")(self, value);
  }, "SecretStr(secret_value: str): text kept out of repr and str.");
  add_method(cls, "get_secret_value", [slot](py::handle self) { return slot.attr("__get__")(self); },
             "get_secret_value(self) -> str: the text in clear.");
  add_method(cls, "__repr__", [](py::handle self) {
    return std::string("SecretStr('") + (secret_text(self).empty() ? "" : kMask) + "')";
  });
  add_method(cls, "__str__", [](py::handle self) { return std::string(secret_text(self).empty() ? "" : kMask); });
  // Equal only to another SecretStr with the same text; SecretStr("a") == "a" is False.
  add_method(cls, "__eq__", [cls](py::handle self, py::handle other) {
    return py::isinstance(other, cls) && secret_text(self) == secret_text(other);
  });
  // Hashes the same text that __eq__ compares, so equal secrets land in the same dict entry.
  add_method(cls, "__hash__", [](py::handle self) { return py::hash(py::str(secret_text(self))); });
  // Counts characters, not UTF-8 bytes. It also decides truth: an empty secret is false in a
  // condition.
  add_method(cls, "__len__", [](py::handle self) { return py::len(py::str(secret_text(self))); });
  m.add_object("SecretStr", cls);
}

// Makes the dicts the ValidationError constructor takes; detail_of reads them back.
py::list errors_list(const vm::ValidationError& e) {
  py::list out;
  for (const auto& detail : e.errors()) {
    py::dict item;
    item["type"] = detail.type;
    item["loc"] = py::tuple(to_py(vt::json::Value(detail.loc)));
    item["msg"] = detail.msg;
    // Kept in the stored entries for the report and for pickling; errors() does not return it.
    item["input_type"] = detail.input_type;
    out.append(item);
  }
  return out;
}

// `loc`, `type` and `msg` are required and raise KeyError when absent; `input_type` may be missing
// or None, so a host can raise the error with hand-written entries.
vm::ErrorDetail detail_of(py::handle item) {
  vm::ErrorDetail d;
  for (py::handle part : item["loc"]) d.loc.push_back(to_json(part));
  d.type = py::str(item["type"]).cast<std::string>();
  d.msg = py::str(item["msg"]).cast<std::string>();
  py::object input_type = item.attr("get")("input_type");
  if (!input_type.is_none()) d.input_type = py::str(input_type).cast<std::string>();
  return d;
}

void make_validation_error(py::module_& m) {
  // Static, so the constructor lambda can use it without a capture, and never deleted, so the
  // class handle taken from it below stays valid.
  static auto& error = *new vt::bind::NamedException(
      m, "ValidationError", PyExc_ValueError,
      "A record's input did not validate. str() lists each bad field's location and reason; errors() "
      "gives them as dicts with 'type', 'loc' and 'msg'.");
  // Serves both hosts that raise the error themselves and the translation of the C++ exception
  // further down, so both give the same message and attributes.
  error.def_init(
      [](py::handle self, py::str title, py::list line_errors) {
        std::vector<vm::ErrorDetail> details;
        py::list stored;
        for (py::handle item : line_errors) {
          details.push_back(detail_of(item));
          stored.append(py::dict(py::reinterpret_borrow<py::dict>(item)));
        }
        // errors(), error_count(), title and __reduce__ all read these two attributes.
        py::setattr(self, "_title", title);
        py::setattr(self, "_line_errors", stored);
        error.init_base(self, vm::format_report(title.cast<std::string>(), details));
      },
      py::arg("title"), py::arg("line_errors"));
  py::handle cls = error.type();
  add_method(cls, "errors", [](py::handle self) {
    py::list out;
    for (py::handle item : self.attr("_line_errors")) {
      py::dict e;
      e["type"] = item["type"];
      e["loc"] = py::tuple(item["loc"]);
      e["msg"] = item["msg"];
      out.append(e);
    }
    return out;
  }, "errors(self) -> list[dict[str, Any]]: one map (type, loc, msg) per failed field.");
  add_method(cls, "error_count", [](py::handle self) { return py::len(self.attr("_line_errors")); });
  // Rebuilds the error from the two arguments its constructor requires; the message is then
  // formatted anew from them.
  add_method(cls, "__reduce__", [](py::handle self) {
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.attr("_title"), self.attr("_line_errors")));
  });
  py::setattr(cls, "title",
              builtin("property")(py::cpp_function([](py::handle self) { return self.attr("_title"); },
                                                   py::doc("title(self) -> str: the record's name."))));
  // Turns a vt::model::ValidationError thrown in bound code into an instance of this class by
  // calling its constructor.
  error.translate<vm::ValidationError>([cls](const vm::ValidationError& e) {
    return py::reinterpret_borrow<py::object>(cls)(py::str(e.title()), errors_list(e));
  });
}

}  // namespace

void create_base(py::module_& m) {
  if (!owner_slot()) owner_slot() = new py::object(m);
  m.add_object("_classes", py::dict());
  make_base_model(m);
  make_secret_str(m);
  make_validation_error(m);
}

// These three look the class up by name at each call, so they work only after create_base has
// added it to the owner.
py::object base_model() { return owner().attr("BaseModel"); }
py::object secret_str() { return owner().attr("SecretStr"); }
py::object validation_error() { return owner().attr("ValidationError"); }

// A field's type as a type checker spells it: what the constructor takes
// and what the attribute holds.
std::pair<std::string, std::string> field_types(const vm::Field& f, const py::dict& enums) {
  auto qualified = [](py::handle cls) {
    return py::str(cls.attr("__module__")).cast<std::string>() + "." +
           py::str(cls.attr("__qualname__")).cast<std::string>();
  };
  // Kinds without a case are spelled str. That includes paths and enums as list items, which py_of
  // leaves as text.
  auto scalar = [&](vm::Kind k) -> std::string {
    switch (k) {
      case vm::Kind::Int: return "int";
      case vm::Kind::Float: return "float";
      case vm::Kind::Bool: return "bool";
      case vm::Kind::Dict: return "dict[str, Any]";
      case vm::Kind::Any: return "Any";
      default: return "str";
    }
  };
  std::string in, out;
  switch (f.kind) {
    case vm::Kind::Str:
      in = f.secret ? "str | core.model_base.SecretStr" : "str";
      out = f.secret ? "core.model_base.SecretStr" : "str";
      break;
    case vm::Kind::Path:
      in = "str | os.PathLike[str]";
      out = "pathlib.Path";
      break;
    case vm::Kind::Enum:
      // Without an enum class both spellings are str, matching the plain text py_of then stores.
      if (enums.contains(py::str(f.name))) {
        out = qualified(enums[py::str(f.name)]);
        in = out + " | str";
      } else {
        in = out = "str";
      }
      break;
    case vm::Kind::Section:
      out = qualified(class_of(*f.section));
      in = out + " | dict[str, Any]";
      break;
    case vm::Kind::List:
      if (f.item == vm::Kind::Section) {
        // `in` has to be built while `out` is still the bare class name. For a class m.Item the
        // results are "list[m.Item | dict[str, Any]]" and "list[m.Item]".
        out = qualified(class_of(*f.section));
        in = "list[" + out + " | dict[str, Any]]";
        out = "list[" + out + "]";
      } else {
        in = out = "list[" + scalar(f.item) + "]";
      }
      break;
    default:
      in = out = scalar(f.kind);
  }
  // Any already covers None, so it gets no suffix.
  if (f.nullable && in != "Any") {
    in += " | None";
    out += " | None";
  }
  return {in, out};
}

py::object define(py::module_& m, const vm::Schema& schema, const ClassOptions& opts) {
  if (registry().contains(key_of(schema)))
    throw py::type_error(schema.name + " already has its class (" +
                         py::str(class_of(schema).attr("__module__")).cast<std::string>() + ")");
  // Nested classes must exist before this one, because field_types asks class_of for their names.
  // A section that already has a class, perhaps from another module, is reused.
  for (const auto& f : schema.fields)
    if ((f.kind == vm::Kind::Section || is_records(f)) && !registry().contains(key_of(*f.section)))
      define(m, *f.section);
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(schema.name);
  ns["__doc__"] = opts.doc ? py::object(py::str(opts.doc)) : py::object(py::none());
  // The capsule only points at the schema and has no destructor, so the schema must outlive the
  // class. The const_cast is there because capsules store void*; schema_of hands it back as const.
  ns[kSchemaAttr] = py::capsule(const_cast<vm::Schema*>(&schema), kCapsuleName);
  py::dict enums;
  // A wrong name in the options fails here with TypeError; py_of would otherwise just never look
  // it up.
  for (const auto& [field, cls] : opts.enums) {
    const vm::Field* f = schema.find(field);
    if (!f || f->kind != vm::Kind::Enum) throw py::type_error(schema.name + "." + field + " is no enum field");
    enums[py::str(field)] = cls;
  }
  ns[kEnumsAttr] = enums;
  // (name, constructor type, attribute type, default's source text or None
  // when required): core._signatures makes the keyword-only text signature
  // and scripts/gen_stubs.py the typed __init__ and attributes from it.
  py::list fields;
  for (const auto& f : schema.fields) {
    auto [in, out] = field_types(f, enums);
    py::object dflt = py::none();
    // A required field keeps the None object, while a null default becomes the text 'None', so the
    // two can be told apart. A default of 5 gives '5'; sections and lists of records show '...' in
    // place of their values.
    if (!f.required)
      dflt = f.kind == vm::Kind::Section || is_records(f) ? py::str("...")
                                                          : py::repr(vt::bind::to_py(f.default_value));
    fields.append(py::make_tuple(f.name, in, out, dflt));
  }
  ns["__vt_fields__"] = py::tuple(fields);
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      schema.name, py::make_tuple(base_model()), ns);
  // Registered only once the class exists, so a failure above leaves no entry and define() can be
  // called again.
  registry()[key_of(schema)] = cls;
  m.add_object(schema.name.c_str(), cls);
  return cls;
}

py::object class_of(const vm::Schema& schema) {
  py::dict reg = registry();
  py::int_ key = key_of(schema);
  // Checked first so that the caller gets a TypeError naming the schema and not a KeyError with an
  // address.
  if (!reg.contains(key)) throw py::type_error("no Python class has been made for " + schema.name);
  return reg[key];
}

// Does no validation of its own: `validated` must hold every field of the schema, or fill() fails
// on the missing one.
py::object instance(const vm::Schema& schema, const vt::json::Value& validated) {
  py::object obj = new_instance(class_of(schema));
  fill(obj, schema, validated, nullptr);
  return obj;
}

// Its result has the shape validation takes as input: field_input uses it to feed a nested record
// back in, where it is checked again and becomes a new instance.
vt::json::Value values_of(py::handle obj) {
  const vm::Schema& schema = schema_of(py::type::handle_of(obj));
  py::dict d = dict_of(obj);
  vt::json::Value out = vt::json::Value::object();
  for (const auto& f : schema.fields) {
    py::object v = field_value(d, f.name);
    if (f.kind == vm::Kind::Section && py::isinstance(v, base_model()))
      out[f.name] = values_of(v);
    else
      out[f.name] = field_input(f, v);
  }
  return out;
}

}  // namespace vt::bind::model
