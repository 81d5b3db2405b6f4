// taskloom.llm.llm_factory: LLMFactory, which turns the framework
// configuration (AgentConfig: `llm` and optional `llm_formatter` sections)
// into chat models, and binds models to a schema for typed replies.
//
//   model = LLMFactory.get_llm_by_role(config=tl_config, role="reasoning")
//   typed = LLMFactory.with_typed_reply_for_role(model, config=tl_config, schema=Answer, role="reasoning")
//   typed.invoke(messages)   # an Answer; typed is None when typed replies are off for the role
//
// Role "formatting" reads `llm_formatter` (falling back to `llm`); every other
// role reads `llm`. Section fields: provider, model_name, base_url (or
// api_base / endpoint / azure_endpoint), api_key (text or a secret with
// get_secret_value; else the configuration's openai_api_key for OpenAI),
// deployment (or deployment_name / azure_deployment), api_version,
// embedding_model, temperature, max_tokens, timeout_s. Typed replies are on
// unless the section's or the configuration's `with_typed_reply` says no: a
// bool, a map role -> bool, or a list of the roles that have them; the
// section's `typed_reply_method` picks the binding method.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "bind/annotated.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/agent_py.hpp"
#include "taskloom/llm/chat_model_py.hpp"
#include "taskloom/llm/llm_factory.hpp"

namespace py = pybind11;
namespace tl = vt::taskloom;
using tl::pyb::setting;

namespace {

py::object section_for(py::handle config, const std::string& role) {
  if (config.is_none()) return py::none();
  if (role == "formatting") {
    py::object formatter = setting(config, "llm_formatter");
    if (!formatter.is_none()) return formatter;
  }
  return setting(config, "llm");
}

std::string text_setting(py::handle section, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    py::object v = setting(section, name);
    if (v.is_none()) continue;
    if (py::hasattr(v, "get_secret_value")) v = v.attr("get_secret_value")();
    if (py::hasattr(v, "value") && !PyUnicode_Check(v.ptr())) v = v.attr("value");  // enum members
    std::string text = py::str(v).cast<std::string>();
    if (!text.empty()) return text;
  }
  return "";
}

tl::OpenAISettings settings_for(py::handle config, const std::string& role) {
  py::object section = section_for(config, role);
  tl::OpenAISettings s;
  s.provider = tl::canonical_provider(text_setting(section, {"provider"}));
  s.model_name = text_setting(section, {"model_name", "model"});
  s.base_url = text_setting(section, {"base_url", "api_base", "endpoint", "azure_endpoint"});
  s.api_key = text_setting(section, {"api_key"});
  if (s.api_key.empty() && !s.azure()) s.api_key = text_setting(config, {"openai_api_key"});
  s.deployment = text_setting(section, {"deployment", "deployment_name", "azure_deployment"});
  std::string version = text_setting(section, {"api_version"});
  if (!version.empty()) s.api_version = version;
  s.embedding_model = text_setting(section, {"embedding_model"});
  py::object temperature = setting(section, "temperature");
  if (!temperature.is_none()) s.temperature = temperature.cast<double>();
  py::object max_tokens = setting(section, "max_tokens");
  if (!max_tokens.is_none()) s.max_tokens = max_tokens.cast<long long>();
  py::object timeout = setting(section, "timeout_s", setting(section, "timeout"));
  if (!timeout.is_none()) s.timeout_s = timeout.cast<double>();
  return s;
}

// None: no opinion; else whether typed replies are on for the role.
std::optional<bool> typed_reply_switch(py::handle holder, const std::string& role) {
  py::object v = setting(holder, "with_typed_reply");
  if (v.is_none()) return std::nullopt;
  if (PyBool_Check(v.ptr())) return v.cast<bool>();
  if (tl::pyb::is_mapping(v)) {
    py::object entry = v.attr("get")(role, py::none());
    if (entry.is_none()) return std::nullopt;
    return py::bool_(entry).cast<bool>();
  }
  if (PyUnicode_Check(v.ptr())) return v.cast<std::string>() == role;
  for (py::handle r : v)
    if (py::str(r).cast<std::string>() == role) return true;
  return false;
}

}  // namespace

PYBIND11_MODULE(llm_factory, m) {
  vt::bind::install_common(m);
  tl::pyb::init_python_gate();  // C++ threads reach Python models, tools and stores through it
  py::module_::import("taskloom.llm.chat_models");
  tl::pyb::import_or_none("taskloom.utils.exceptions");
  m.doc() = "LLMFactory: chat models by role from the framework configuration.";

  py::module_ builtins = py::module_::import("builtins");
  py::object staticmethod = builtins.attr("staticmethod");
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = "Chat models by role from the framework configuration.";
  // A host plugs its own model in by assigning a callable here.
  ns["__vt_replaceable__"] = py::make_tuple("get_llm_by_role");
  ns["get_llm_by_role"] = staticmethod(py::cpp_function(
      [](py::object config, std::string role) -> vt::bind::As<"taskloom.llm.chat_models.ChatModel"> {
        tl::OpenAISettings s = settings_for(config, role);
        auto model = tl::create_chat_model(s);
        return tl::pyb::chat_model_to_py(model);
      },
      py::name("get_llm_by_role"), py::kw_only(), py::arg("config") = py::none(), py::arg("role") = "reasoning",
      "The chat model for a role: LocalChatModel for provider 'local', else the OpenAI-compatible client."));
  ns["with_typed_reply_for_role"] = staticmethod(py::cpp_function(
      [](py::object model, py::object config, py::object schema, std::string role) -> py::object {
        if (schema.is_none()) throw py::type_error("with_typed_reply_for_role() needs a schema");
        py::object section = section_for(config, role);
        std::optional<bool> on = typed_reply_switch(section, role);
        if (!on) on = typed_reply_switch(config, role);
        if (on && !*on) return py::none();
        std::string method = text_setting(section, {"typed_reply_method", "structured_output_method"});
        if (method.empty()) method = "function_calling";
        try {
          return model.attr("with_structured_output")(schema, py::arg("method") = method);
        } catch (const py::error_already_set& e) {
          // A model whose binding takes no method keyword.
          if (!e.matches(PyExc_TypeError)) throw;
        }
        return model.attr("with_structured_output")(schema);
      },
      py::name("with_typed_reply_for_role"), py::arg("model"), py::kw_only(), py::arg("config") = py::none(),
      py::arg("schema") = py::none(), py::arg("role") = "reasoning",
      "The model bound to the schema (its invoke returns the schema's value), or None when typed replies are off "
      "for the role."));
  m.attr("LLMFactory") = builtins.attr("type")("LLMFactory", py::make_tuple(builtins.attr("object")), ns);
}
