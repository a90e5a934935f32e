// vesk_runtime.workspace: the workspace log's records, sanitisers, frames
// and fingerprints on host values. Records are immutable host objects over
// the core's records; maps cross as new dicts every time they are read.
#include <pybind11/stl.h>

#include "binding/bind_workspace.hpp"
#include "binding/convert.hpp"
#include "binding/host_connection.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/py/errors.hpp"
#include "vesk_runtime/workspace.hpp"

namespace vesk::binding::workspace {

namespace ws = vesk::workspace;

// A str passes unchecked against the known types, so an unknown name is left to the core. A
// non-str gets a ValueError here, where text_arg would raise TypeError.
std::string workspace_event_type_arg(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) return str_to_utf8(obj);
  throw vesk::py::ValueError(ws::_unsupported_event_type_message(py::cast<std::string>(py::repr(obj))));
}

namespace {

using vesk::py::Value;

// A host value with no JSON form (bytes, a set, any other object, an int
// beyond the digits the host writes): a binary value, which matches no kind
// of the walk. Empty when the host value counts as false, so that the
// writers' "an empty payload is an empty map" holds for it too.
Value no_json_form(py::handle obj, bool top) {
  // Below the top level the truth of the value is never asked, so a nested b"" still gives a
  // non-empty binary and is not mistaken for an empty map.
  bool truth = true;
  if (top) {
    // A __bool__ or __len__ that raises gives -1. The error is cleared, because a Python error
    // left pending would surface in a later call, and -1 then counts as true.
    const int t = PyObject_IsTrue(obj.ptr());
    if (t < 0) PyErr_Clear();
    truth = t != 0;
  }
  // Only emptiness carries meaning: one zero byte stands for a true value, no bytes for a false
  // one. At the top, None, 0 and b"" give the empty form, while a set {1} gives the one-byte form.
  return Value::binary(truth ? Value::binary_t::container_type{0} : Value::binary_t::container_type{});
}

// A JSON scalar as itself; anything else has no JSON form here, containers
// included (the walk never descends below a leaf of its schema).
Value scalar_view(py::handle obj) {
  PyObject* p = obj.ptr();
  if (p == Py_None) return nullptr;
  // Tested before int because bool is a subclass of int; the other way round True would be viewed
  // as 1.
  if (PyBool_Check(p)) return p == Py_True;
  if (PyLong_Check(p)) {
    try {
      // An int up to 64 bits, signed or unsigned, becomes a JSON number and a larger one keeps its
      // decimal digits. The catch is reached when writing those digits fails; error_already_set
      // has then already taken the Python error with it, so there is nothing to clear.
      return int_value(obj);
    } catch (const std::exception&) {  // more digits than the host writes
      return no_json_form(obj, false);
    }
  }
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (PyUnicode_Check(p)) return str_to_utf8(obj);
  return no_json_form(obj, false);
}

// The text of a key that is not a str, for its recorded path: the JSON
// writer's form, else str() of it; a key whose str() fails or names a field
// of the schema is written as "<type>", since only str keys can name a field.
std::string other_key_text(py::handle key, const Value& schema) {
  // None gives "null", True gives "true" and 1.5 gives "1.5". Other keys, such as tuples, fall
  // through to their str().
  if (std::optional<std::string> text = json_key_text(key)) return *text;
  std::string text;
  // PyObject_Str returns a new reference, which reinterpret_steal takes over. On failure text
  // stays empty and the type-name fallback below applies.
  PyObject* s = PyObject_Str(key.ptr());
  if (s != nullptr) {
    text = str_to_utf8(py::reinterpret_steal<py::object>(s));
  } else {
    PyErr_Clear();
  }
  // A key object of class Key whose str() equals a schema field is recorded as "<Key>", so its
  // path cannot be confused with that of the real field. A tuple (1, 2) keeps "(1, 2)" unless the
  // schema has a field of that name.
  if (text.empty() || ws::schema_field(schema, text) != nullptr) text = "<" + py_type_name(key) + ">";
  return text;
}

// A host value as the sanitiser's walk sees it, built along `schema` only:
// maps keep every entry, but an entry the schema does not name gets a null
// in place of its value (the walk drops it whatever it holds); lists keep at
// most their limit of items and one null for the rest (the walk records the
// cut and discards them unseen); a leaf is a scalar or has no JSON form. So
// the work and the depth follow the schema, never the input, and no host
// value makes the view raise.
Value payload_view(py::handle obj, const Value& schema, bool top = false) {
  // The kind of schema node picks the branch: an object is a map, a node list_schema_of recognises
  // is a list, and the rest is a leaf. Each recursive call moves one step down the schema, so a
  // dict that contains itself ends where the schema ends, without the circular-reference check
  // that from_python needs.
  PyObject* p = obj.ptr();
  if (schema.is_object()) {
    // Passing top on lets a false value stand for an empty map at the root, which covers the
    // writers' default of None for payload and metadata.
    if (!PyDict_Check(p)) return no_json_form(obj, top);
    Value out = Value::object();
    // Entries are appended to the underlying container, which skips a search per key and keeps
    // duplicates. {1: "a", "1": "b"} yields two entries named "1", where from_python would raise
    // TypeError.
    auto& members = static_cast<Value::object_t::Container&>(out.get_ref<Value::object_t&>());
    // Held while viewed: a key's __str__ is host code that could change the dict.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(p));
    for (py::handle item : items) {
      // Both are borrowed references. They stay valid because items owns the pair tuples for the
      // whole loop, even if the dict is changed meanwhile.
      py::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
      if (!PyUnicode_Check(key.ptr())) {
        members.emplace_back(other_key_text(key, schema), nullptr);
        continue;
      }
      std::string text = str_to_utf8(key);
      const Value* child = ws::schema_field(schema, text);
      // top falls back to false here, so falsiness matters at the root alone. The child pointer
      // leads into schema, which must therefore outlive the call.
      Value viewed = child ? payload_view(value, *child) : Value(nullptr);
      members.emplace_back(std::move(text), std::move(viewed));
    }
    return out;
  }
  if (const std::optional<ws::ListSchema> list = ws::list_schema_of(schema)) {
    // A str is a sequence too but is refused here, so its characters are never taken for list
    // items.
    if (!PyList_Check(p) && !PyTuple_Check(p)) return no_json_form(obj, false);
    // Viewing an item can run a key's __str__, which might resize the caller's list; the tuple
    // fixes both the size and the items beforehand.
    py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(p));  // a snapshot
    const std::size_t size = static_cast<std::size_t>(PyTuple_GET_SIZE(items.ptr()));
    Value out = Value::array();
    // With a limit of 3 and 5 items, three items are viewed and one null follows, making 4. The
    // walk sees more than the limit and so knows of the cut, while the fifth item is never
    // touched.
    for (std::size_t i = 0; i < std::min(size, list->limit); ++i)
      out.push_back(payload_view(PyTuple_GET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i)), list->item));
    if (size > list->limit) out.push_back(nullptr);
    return out;
  }
  return scalar_view(obj);
}

// An event payload's view against its type's schema; an empty map for a
// type without one (the sanitiser refuses the type itself).
Value event_payload_view(py::handle payload, std::string_view event_type) {
  // The lookup is by the event type's exact text, and a null result means no schema has that name.
  // No error is raised here for it.
  const Value* schema = ws::schema_field(ws::_event_payload_schemas(), event_type);
  return schema ? payload_view(payload, *schema, true) : Value::object();
}

}  // namespace

// Arguments are checked in the order of the lines below, so the first bad one decides the error.
// None is accepted for the optional texts, but ns and scope must be str.
ws::RunRequest run_request_from_python(py::handle run_id, py::handle ns, py::handle scope, py::handle agent_id,
                                 py::handle model, py::handle provider, py::handle metadata, py::handle created_at) {
  ws::RunRequest request;
  request.run_id = optional_text_arg("run_id", run_id);
  request.ns = text_arg("ns", ns);
  request.scope = text_arg("scope", scope);
  request.agent_id = optional_text_arg("agent_id", agent_id);
  request.model = optional_text_arg("model", model);
  request.provider = optional_text_arg("provider", provider);
  // The metadata is only viewed along its schema, not converted by from_python, so a value without
  // a JSON form does not raise here. The result is input for the sanitiser, not yet the data to
  // store.
  request.metadata = payload_view(metadata, ws::_run_metadata_schema(), true);
  request.created_at = optional_text_arg("created_at", created_at);
  return request;
}

ws::EventRequest event_request_from_python(py::handle run_id, py::handle event_type, py::handle payload,
                                     py::handle created_at, py::handle agent_id) {
  ws::EventRequest request;
  // This has to come first, since the payload's view is chosen by event type. A bad type is thus
  // reported ahead of a bad run_id.
  request.event_type = workspace_event_type_arg(event_type);
  request.run_id = text_arg("run_id", run_id);
  request.payload = event_payload_view(payload, request.event_type);
  request.created_at = optional_text_arg("created_at", created_at);
  request.agent_id = optional_text_arg("agent_id", agent_id);
  return request;
}

// Builds two parallel vectors, the name at index i belonging to the value at index i; each branch
// of the loop must therefore add exactly one value.
vesk::sqlite::Row row_from_python(py::handle row) {
  // Any row whose columns are reached by name: sqlite3.Row (keys()) or a mapping.
  py::object keys = py::reinterpret_borrow<py::object>(row).attr("keys")();
  auto columns = std::make_shared<std::vector<std::string>>();
  std::vector<vesk::sqlite::SqlValue> values;
  for (py::handle key : keys) {
    columns->push_back(py::cast<std::string>(py::str(key)));
    py::object v = py::reinterpret_borrow<py::object>(row)[key];
    if (v.is_none()) {
      values.emplace_back();
    } else if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr())) {
      values.emplace_back(py::cast<std::int64_t>(v));
    } else if (PyFloat_Check(v.ptr())) {
      values.emplace_back(py::cast<double>(v));
    } else if (PyUnicode_Check(v.ptr())) {
      values.emplace_back(str_to_utf8(v));
    } else {
      // The str() form is not the raw content: bytes b"ab" become the text "b'ab'".
      values.emplace_back(py::cast<std::string>(py::str(v)));
    }
  }
  return vesk::sqlite::Row(std::move(columns), std::move(values));
}

namespace {

py::object optional_str(const std::optional<std::string>& v) {
  // Both arms are wrapped as py::object because the conditional operator needs one common type.
  return v ? py::object(utf8_to_str(*v)) : py::object(py::none());
}

// Reads the iterable to its end, so a generator is used up. Every element must be a bound
// WorkspaceEvent; a dict with the same fields makes the cast throw.
std::vector<ws::WorkspaceEvent> events_from_python(py::handle events) {
  std::vector<ws::WorkspaceEvent> out;
  for (py::handle e : py::reinterpret_borrow<py::iterable>(events)) out.push_back(py::cast<ws::WorkspaceEvent>(e));
  return out;
}

void bind(py::module_& root) {
  auto mod = submodule(root, "workspace");
  mod.attr("WORKSPACE_SCHEMA_VERSION") = ws::WORKSPACE_SCHEMA_VERSION;
  {
    py::list types;
    // A string_view need not end in a null character, so the length is passed explicitly.
    for (std::string_view t : ws::WORKSPACE_EVENT_TYPES) types.append(py::str(t.data(), t.size()));
    mod.attr("WORKSPACE_EVENT_TYPES") = py::module_::import("builtins").attr("frozenset")(types);
    py::list credential, telemetry;
    for (const std::string& k : ws::_credential_keys()) credential.append(utf8_to_str(k));
    for (const std::string& k : ws::_forbidden_telemetry_keys()) telemetry.append(utf8_to_str(k));
    mod.attr("_CREDENTIAL_KEYS") = py::module_::import("builtins").attr("frozenset")(credential);
    mod.attr("_FORBIDDEN_TELEMETRY_KEYS") = py::module_::import("builtins").attr("frozenset")(telemetry);
  }
  mod.attr("_MAX_STRING_CHARS") = ws::_MAX_STRING_CHARS;
  mod.attr("_MAX_LIST_ITEMS") = ws::_MAX_LIST_ITEMS;
  // This and the next attribute are host copies built once when the module is set up. Changing
  // them from Python has no effect on the sanitisers, which read the core's schemas.
  mod.attr("_RUN_METADATA_SCHEMA") = to_python(ws::_run_metadata_schema());
  mod.attr("_EVENT_PAYLOAD_SCHEMAS") = to_python(ws::_event_payload_schemas());

  py::class_<ws::WorkspaceRun>(mod, "WorkspaceRun", "One workspace run (immutable).")
      .def(py::init([](py::handle run_id, py::handle created_at, py::handle ns, py::handle scope, py::handle agent_id,
                       py::handle model, py::handle provider, py::handle metadata) {
             ws::WorkspaceRun r;
             r.run_id = text_arg("run_id", run_id);
             r.created_at = text_arg("created_at", created_at);
             r.ns = text_arg("ns", ns);
             r.scope = text_arg("scope", scope);
             r.agent_id = optional_text_arg("agent_id", agent_id);
             r.model = optional_text_arg("model", model);
             r.provider = optional_text_arg("provider", provider);
             // Strict conversion, unlike the writers' path: nothing is sanitised, and a value
             // json.dumps would refuse raises TypeError. The record holds its own copy, so later
             // changes to the caller's dict do not show in it.
             r.metadata = from_python(metadata);
             return r;
           }),
           py::arg("run_id"), py::arg("created_at"), py::arg("ns"), py::arg("scope"), py::arg("agent_id"),
           py::arg("model"), py::arg("provider"), py::arg("metadata"))
      .def_property_readonly("run_id", [](const ws::WorkspaceRun& r) { return utf8_to_str(r.run_id); })
      .def_property_readonly("created_at", [](const ws::WorkspaceRun& r) { return utf8_to_str(r.created_at); })
      .def_property_readonly("ns", [](const ws::WorkspaceRun& r) { return utf8_to_str(r.ns); })
      .def_property_readonly("scope", [](const ws::WorkspaceRun& r) { return utf8_to_str(r.scope); })
      .def_property_readonly("agent_id", [](const ws::WorkspaceRun& r) { return optional_str(r.agent_id); })
      .def_property_readonly("model", [](const ws::WorkspaceRun& r) { return optional_str(r.model); })
      .def_property_readonly("provider", [](const ws::WorkspaceRun& r) { return optional_str(r.provider); })
      .def_property_readonly("metadata", [](const ws::WorkspaceRun& r) { return to_python(r.metadata); })
      .def(
          "to_dict",
          [](const ws::WorkspaceRun& r, py::handle status) {
            // The status is not checked: any value is handed back as given.
            py::dict out = to_python(r.to_dict("running"));
            // Set after the conversion, so the caller's object itself goes into the dict and need
            // not have a JSON form.
            out["status"] = status;
            return out;
          },
          py::kw_only(), py::arg("status") = "running")
      .def("__eq__", [](const ws::WorkspaceRun& a, py::handle b) -> py::object {
        // NotImplemented lets Python try the other operand and then fall back to identity, so
        // comparing a run with 3 gives False, not an error. As __eq__ is defined without __hash__,
        // pybind11 makes the class unhashable; runs cannot be set members or dict keys.
        if (!py::isinstance<ws::WorkspaceRun>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == py::cast<const ws::WorkspaceRun&>(b));
      })
      .def("__repr__", [](const ws::WorkspaceRun& r) {
        return "WorkspaceRun(" + py::cast<std::string>(py::repr(to_python(r.to_dict()))) + ")";
      });

  py::class_<ws::WorkspaceEvent>(mod, "WorkspaceEvent", "One workspace event (immutable).")
      .def(py::init([](std::int64_t event_id, py::handle run_id, std::int64_t seq, py::handle event_type,
                       py::handle created_at, py::handle ns, py::handle scope, py::handle agent_id,
                       py::handle payload) {
             ws::WorkspaceEvent e;
             e.event_id = event_id;
             e.run_id = text_arg("run_id", run_id);
             e.seq = seq;
             // Only checked to be text: a record may carry a type outside WORKSPACE_EVENT_TYPES,
             // and its payload is stored without being sanitised.
             e.event_type = text_arg("event_type", event_type);
             e.created_at = text_arg("created_at", created_at);
             e.ns = text_arg("ns", ns);
             e.scope = text_arg("scope", scope);
             e.agent_id = optional_text_arg("agent_id", agent_id);
             e.payload = from_python(payload);
             return e;
           }),
           py::arg("event_id"), py::arg("run_id"), py::arg("seq"), py::arg("event_type"), py::arg("created_at"),
           py::arg("ns"), py::arg("scope"), py::arg("agent_id"), py::arg("payload"))
      .def_property_readonly("event_id", [](const ws::WorkspaceEvent& e) { return e.event_id; })
      .def_property_readonly("run_id", [](const ws::WorkspaceEvent& e) { return utf8_to_str(e.run_id); })
      .def_property_readonly("seq", [](const ws::WorkspaceEvent& e) { return e.seq; })
      .def_property_readonly("event_type", [](const ws::WorkspaceEvent& e) { return utf8_to_str(e.event_type); })
      .def_property_readonly("created_at", [](const ws::WorkspaceEvent& e) { return utf8_to_str(e.created_at); })
      .def_property_readonly("ns", [](const ws::WorkspaceEvent& e) { return utf8_to_str(e.ns); })
      .def_property_readonly("scope", [](const ws::WorkspaceEvent& e) { return utf8_to_str(e.scope); })
      .def_property_readonly("agent_id", [](const ws::WorkspaceEvent& e) { return optional_str(e.agent_id); })
      .def_property_readonly("payload", [](const ws::WorkspaceEvent& e) { return to_python(e.payload); })
      .def("to_dict", [](const ws::WorkspaceEvent& e) { return to_python(e.to_dict()); })
      .def("__eq__", [](const ws::WorkspaceEvent& a, py::handle b) -> py::object {
        if (!py::isinstance<ws::WorkspaceEvent>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == py::cast<const ws::WorkspaceEvent&>(b));
      })
      .def("__repr__", [](const ws::WorkspaceEvent& e) {
        return "WorkspaceEvent(" + py::cast<std::string>(py::repr(to_python(e.to_dict()))) + ")";
      });

  mod.def(
      "init_workspace_schema",
      [](py::handle connection) {
        auto db = borrow_host_connection(connection);
        ws::init_workspace_schema(db);
      },
      py::arg("connection"), "Creates the workspace tables, indexes and triggers where missing.");
  mod.def(
      "create_workspace_run",
      [](py::handle connection, py::handle run_id, py::handle ns, py::handle scope, py::handle agent_id,
         py::handle model, py::handle provider, py::handle metadata, py::handle created_at) {
        // The request is complete before the connection is borrowed. Bad arguments therefore fail
        // without touching the database, and host code run by the conversion, such as a key's
        // __str__ or the payload's __bool__, has finished by then.
        const ws::RunRequest request =
            run_request_from_python(run_id, ns, scope, agent_id, model, provider, metadata, created_at);
        auto db = borrow_host_connection(connection);
        return ws::create_workspace_run(db, request);
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id") = py::none(), py::arg("ns") = "local.chat",
      py::arg("scope") = "thread", py::arg("agent_id") = py::none(), py::arg("model") = py::none(),
      py::arg("provider") = py::none(), py::arg("metadata") = py::none(), py::arg("created_at") = py::none(),
      "Inserts a run row inside the connection's transaction (never commits); returns the WorkspaceRun.");
  mod.def(
      "append_workspace_event",
      [](py::handle connection, py::handle run_id, py::handle event_type, py::handle payload, py::handle created_at,
         py::handle agent_id) {
        // Same order as in create_workspace_run: convert first, borrow second. The view built here
        // is still unsanitised.
        const ws::EventRequest request = event_request_from_python(run_id, event_type, payload, created_at, agent_id);
        auto db = borrow_host_connection(connection);
        return ws::append_workspace_event(db, request);
      },
      py::arg("connection"), py::kw_only(), py::arg("run_id"), py::arg("event_type"), py::arg("payload") = py::none(),
      py::arg("created_at") = py::none(), py::arg("agent_id") = py::none(),
      "Appends the run's next event inside an immediate transaction (never commits); returns the WorkspaceEvent.");
  mod.def(
      "workspace_run_from_row", [](py::handle row) { return ws::workspace_run_from_row(row_from_python(row)); },
      py::arg("row"), "The WorkspaceRun of a workspace_run row (columns reached by name).");
  mod.def(
      "workspace_event_from_row", [](py::handle row) { return ws::workspace_event_from_row(row_from_python(row)); },
      py::arg("row"), "The WorkspaceEvent of a workspace_event row (columns reached by name).");
  mod.def(
      "run_status", [](py::handle events) { return ws::run_status(events_from_python(events)); }, py::arg("events"),
      "\"running\", \"completed\" or \"failed\": the last completion or failure event decides.");

  mod.def(
      "sanitize_workspace_payload",
      [](py::handle payload, py::handle event_type) {
        // A type that is not a str raises TypeError here, whereas append_workspace_event raises
        // ValueError for it.
        const std::string type = text_arg("event_type", event_type);
        // The view and the sanitiser must be given the same type. The view has already replaced
        // the values that type's schema does not name with nulls, so another schema would find
        // them missing.
        return to_python(ws::sanitize_workspace_payload(event_payload_view(payload, type), type));
      },
      py::arg("payload"), py::kw_only(), py::arg("event_type"),
      "A new payload reduced to the event type's schema, with \"redacted_fields\" listing what was removed, "
      "replaced or cut.");
  mod.def(
      "sanitize_workspace_metadata",
      [](py::handle payload) {
        return to_python(ws::sanitize_workspace_metadata(payload_view(payload, ws::_run_metadata_schema(), true)));
      },
      py::arg("payload"), "New run metadata reduced to the run metadata schema.");
  mod.def(
      "_sanitize_schema_value",
      [](py::handle value, py::handle schema, py::handle path, py::list redacted) {
        // Paths are gathered here first and reach the caller's list only after the walk and the
        // conversion have succeeded; if either throws, redacted is left as it was.
        std::vector<std::string> found;
        // from_python turns tuples into arrays, so the tuples made by _list work as list schemas
        // here. One converted node serves both the view and the walk, which keeps the two in step.
        const Value node = from_python(schema);
        py::object out =
            to_python(ws::_sanitize_schema_value(payload_view(value, node, true), node, text_arg("path", path), found));
        // Appends in place, after whatever the list already holds.
        for (const std::string& p : found) redacted.append(utf8_to_str(p));
        return out;
      },
      py::arg("value"), py::arg("schema"), py::arg("path"), py::arg("redacted"));
  mod.def(
      "_normalized_key", [](py::handle key) { return utf8_to_str(ws::_normalized_key(py::cast<std::string>(py::str(key)))); },
      py::arg("value"));
  mod.def(
      "_forbidden_key", [](py::handle key) { return ws::_forbidden_key(py::cast<std::string>(py::str(key))); },
      py::arg("value"));
  mod.def(
      "_list",
      [](py::handle item, std::int64_t limit) {
        // _list(item, 3) gives ("list", item, 3), with item the caller's own object and not
        // checked here.
        return py::make_tuple(py::str("list"), item, limit);
      },
      py::arg("item_schema"), py::arg("limit") = ws::_MAX_LIST_ITEMS);

  mod.def(
      "spread_graph_activation",
      [](py::handle graph, py::handle seed_ids, py::handle max_hops, py::handle decay, py::handle limit) {
        // Accepts int and float, and bool too as a subclass of int, so True counts as 1.0. Other
        // types get the wording Python uses when such a value is compared with an int.
        const auto number = [](py::handle v) {
          if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) {
            throw vesk::py::TypeError("'<' not supported between instances of '" + py_type_name(v) + "' and 'int'");
          }
          return py::cast<double>(v);
        };
        // max_hops is checked before decay, so it is the one reported when both are wrong.
        const double hops = number(max_hops), d = number(decay);
        // from_python takes no sets or generators, so the seeds are first collected into a list. A
        // plain str is iterable as well: "ab" becomes the two seeds "a" and "b".
        py::list seeds;
        for (py::handle s : py::reinterpret_borrow<py::iterable>(seed_ids)) seeds.append(s);
        // C++ does not fix the order in which these arguments are converted, so with several bad
        // ones the error raised may be that of any. limit is passed on without the number check
        // above.
        return to_python(ws::spread_graph_activation(from_python(graph), from_python(seeds), hops, d, from_python(limit)));
      },
      py::arg("graph"), py::arg("seed_ids"), py::kw_only(), py::arg("max_hops") = 2, py::arg("decay") = 0.72,
      py::arg("limit") = 64,
      "Rows {node_id, activation, hop, from_node_id, via_edge_id} of the nodes reached from the seeds, best first.");
  mod.def(
      "sse_frame",
      [](py::handle event) {
        // A bound record goes straight to the core's overload and skips the conversion through
        // host dicts.
        if (py::isinstance<ws::WorkspaceEvent>(event)) return utf8_to_str(ws::sse_frame(py::cast<const ws::WorkspaceEvent&>(event)));
        // py::dict(...) acts like dict(event), so a mapping or an iterable of pairs is accepted at
        // the outer level. Inside it from_python applies, and a nested mapping that is not a dict
        // raises TypeError.
        return utf8_to_str(ws::sse_frame(from_python(py::dict(py::reinterpret_borrow<py::object>(event)))));
      },
      py::arg("event"), "One Server-Sent Events frame: id, event and data lines and a blank line.");
  mod.def(
      "content_fingerprint", [](py::handle text) { return ws::content_fingerprint(text_arg("text", text)); },
      py::arg("text"), "The SHA-256 hex digest of the text's UTF-8 bytes.");

}

}  // namespace

// bind has internal linkage, so code elsewhere cannot call it by name and reaches it through this
// line.
VESK_BINDING("workspace", bind);

}  // namespace vesk::binding::workspace
