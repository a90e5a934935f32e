// vesk_runtime.mirl: the record model on the host side.
//
// Design. The host relies on object identity in the record model: a record's
// dictionary form hands out the record's own `ext` and `attrs` dicts
// (`r.to_dict()["attrs"] is r.attrs`), a pack's record shares its `refs` and
// `payload`, reports hand out their own lists, and `from_dict` shares the
// values nested in the maps it copies. So the host types are real
// dataclasses made with the standard `dataclasses` module when the module is
// bound: their fields are plain attributes holding whatever the caller gave
// (the constructors check nothing), equality is field by field and there is
// no hash, exactly as the record model defines them. Their methods are C++
// functions attached to the classes:
//   - forms built of host objects (to_dict, payload_dict, to_json, by_id,
//     kind, from_dict, from_json, Pack.to_record/from_record, the reports'
//     to_dict) work on the Python objects themselves, so sharing and the
//     host's conversion errors (float(), list(), dict(), RecordKind(...)) are
//     the host's own;
//   - the text forms (to_text_line, from_text_line, to_text, from_text) go
//     through the core: records are converted to vesk::mirl::MIRLRecord (maps
//     become Values), written or read there, and converted back.
// RecordKind and Status are (str, Enum) classes made with the `enum` module,
// so members equal, hash and sort as their value strings.
#include "binding/bind_mirl.hpp"

#include <malloc.h>

#include <pybind11/stl.h>

#include "binding/convert.hpp"
#include "binding/lazy.hpp"
#include "binding/registry.hpp"
#include "vesk_runtime/mirl/model.hpp"

namespace vesk::binding::mirl {

namespace m = vesk::mirl;
using vesk::binding::from_python;
using vesk::binding::int64_of;
using vesk::binding::str_to_utf8;
using vesk::binding::to_python;
using vesk::binding::utf8_to_str;

namespace {

// Host objects made once at bind time and kept for the life of the process.
struct State {
  // RecordKind and Status, with their members in declaration order: made
  // on first use (see vocabulary()).
  bool vocabulary_built = false;
  py::object record_kind, status;
  // Both vectors are indexed by the enumerator's integer value (`kinds[static_cast<int>(k)]`), and
  // member_of() turns an index back into an enumerator. That holds only while ALL_RECORD_KINDS and
  // ALL_STATUSES list their enumerators from zero upwards without gaps.
  std::vector<py::object> kinds, statuses;
  // The result classes, built on first use (see binding/lazy.hpp).
  vesk::binding::LazyAttr record, batch, pack, verify_issue, verify_report, persist_report, search_candidate,
      search_result, trace_graph, reconcile_report, artifact;
  // Calling the host's own builtins, instead of C++ counterparts, keeps their rounding,
  // conversions and error texts. attrgetter_id stays null until sorted_by_id() first needs it.
  py::object builtin_round, builtin_sorted, builtin_list, builtin_dict, builtin_int, builtin_bool, builtin_str,
      attrgetter_id;
  py::object mirl_module;
  // build_record() passes this one tuple as the argument list of each new instance, so no empty
  // tuple has to be looked up per record.
  py::tuple empty_args;
  // The record's field names as interned strs, in field order (the order of
  // RecordField), made once so that no conversion builds a key.
  std::vector<py::object> record_keys;
};

// A record's fields, in declaration order.
enum RecordField {
  // The enumerators index kRecordFieldNames, State::record_keys and the slots of TextReuse, so a
  // new field has to go in the same position here and in the name table.
  kId, kKind, kNs, kScope, kVer, kCreatedAt, kUpdatedAt, kConf, kStatus, kT0, kT1, kProv, kEvidence, kExt, kAttrs,
  kRecordFieldCount
};
constexpr const char* kRecordFieldNames[kRecordFieldCount] = {
    "id", "kind", "ns", "scope", "ver", "created_at", "updated_at", "conf", "status", "t0", "t1", "prov", "evidence",
    "ext", "attrs"};

State& state() {
  static State* s = new State();  // never destroyed: outlives interpreter shutdown ordering
  return *s;
}

// The state with RecordKind and Status made. They are Enum classes, and the
// `enum` module they need costs more to import than most of the package's
// binding, so they are made on their first use, through the module's own
// attributes: the classes C++ code uses are those Python code sees.
State& vocabulary() {
  // Needs mirl_module, which bind() sets first. The members are gathered in locals and moved into
  // the state only at the end, so a failure part way leaves vocabulary_built false and the next
  // call starts afresh.
  State& s = state();
  if (s.vocabulary_built) return s;
  py::object kind_class = vesk::binding::lazy_value(s.mirl_module, "RecordKind");
  py::object status_class = vesk::binding::lazy_value(s.mirl_module, "Status");
  std::vector<py::object> kinds, statuses;
  // A kind's member name is its value text, while a status has a separate member name and value.
  // That is why this line looks members up by kind_value and the next by status_name, matching the
  // pairs bind() gives to make_enum().
  for (m::RecordKind k : m::ALL_RECORD_KINDS) kinds.push_back(kind_class.attr(std::string(m::kind_value(k)).c_str()));
  for (m::Status st : m::ALL_STATUSES) statuses.push_back(status_class.attr(std::string(m::status_name(st)).c_str()));
  // Making the classes ran Python code, which may have let another thread
  // finish first: the same classes either way.
  if (!s.vocabulary_built) {
    s.record_kind = std::move(kind_class);
    s.status = std::move(status_class);
    s.kinds = std::move(kinds);
    s.statuses = std::move(statuses);
    s.vocabulary_built = true;
  }
  return s;
}

// The conversion to py::object on return performs the attribute lookup, so a missing attribute
// raises the host's AttributeError here, not at some later use of the result.
py::object get(py::handle obj, const char* name) { return py::reinterpret_borrow<py::object>(obj).attr(name); }

// mapping.get(key, default) with the host's own lookup.
py::object map_get(py::handle data, const char* key, py::handle fallback) {
  // The fallback object is built by the caller even when the key is present, so this suits cheap
  // defaults. A key that is present with the value None yields None, not the fallback.
  return get(data, "get")(py::str(key), fallback);
}

// Runs the host's `in` test. record_from_dict() needs it to tell a missing key from one that holds
// None, which map_get() alone cannot do with a None fallback.
bool map_has(py::handle data, const char* key) {
  int r = PySequence_Contains(data.ptr(), py::str(key).ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

py::object round6_host(py::handle x) { return state().builtin_round(x, 6); }

py::list copy_list(py::handle obj) { return state().builtin_list(obj); }

// ---------------------------------------------------------------------------
// Enum and field conversions

std::optional<m::Status> status_of(py::handle obj) {
  // Empty for an object that is not a str as well as for unknown text, and no error is raised. The
  // callers differ in what follows: status_text() raises a ValueError, while fill_record() keeps
  // the text as a foreign status.
  if (!PyUnicode_Check(obj.ptr())) return std::nullopt;
  return m::parse_status(str_to_utf8(obj));
}

// The strict reader for fields that may not be None. The field name goes into the message so that
// a failure deep in a batch still says which attribute held the wrong type.
std::string text_of(const char* field, py::handle obj) {
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(field) + " must be a string, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

m::NullableText nullable_of(const char* field, py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyUnicode_Check(obj.ptr())) {
    throw vesk::py::TypeError(std::string(field) + " must be a string or None, not " + py_type_name(obj));
  }
  return str_to_utf8(obj);
}

py::object nullable_to_python(const m::NullableText& t) {
  return t ? py::object(utf8_to_str(*t)) : py::object(py::none());
}

std::string text_item_of(const char* field, PyObject* item) {
  if (!PyUnicode_Check(item)) {
    throw vesk::py::TypeError(std::string(field) + " must hold strings, not " + py_type_name(item));
  }
  return str_to_utf8(item);
}

// An exact list is read by index without creating an iterator. Other iterables, list subclasses
// included, go through the iterator protocol because they may define their own iteration. A str is
// itself iterable, so the text "ab" given for `prov` reads as the two items "a" and "b".
std::vector<std::string> text_list_of(const char* field, py::handle obj) {
  std::vector<std::string> out;
  if (PyList_CheckExact(obj.ptr())) {
    // Reading str items runs no host code, so the list cannot change meanwhile.
    const Py_ssize_t n = PyList_GET_SIZE(obj.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out.push_back(text_item_of(field, PyList_GET_ITEM(obj.ptr(), i)));
    return out;
  }
  for (py::handle item : py::reinterpret_borrow<py::iterable>(obj)) out.push_back(text_item_of(field, item.ptr()));
  return out;
}

PyObject* new_str(const std::string& s) {
  // "surrogatepass" accepts encoded lone surrogates, which a host str can hold but strict UTF-8
  // decoding refuses. The result is a new reference and is not null, since failure throws.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!o) throw py::error_already_set();
  return o;
}

py::list text_list_to_python(const std::vector<std::string>& items) {
  PyObject* out = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!out) throw py::error_already_set();
  // The owning wrapper is made before the slots are filled, so if new_str() throws part way the
  // list is released. Its unfilled slots are still null then, which list deallocation accepts.
  // PyList_SET_ITEM takes over the reference from new_str().
  py::list list = py::reinterpret_steal<py::list>(out);
  for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), new_str(items[i]));
  return list;
}

double conf_of(py::handle obj) {
  // A float, or an instance of a float subclass, is read directly. Anything else goes through the
  // host's float(), so the integer 1 gives 1.0, the text "0.5" gives 0.5, and None raises the
  // host's TypeError.
  if (PyFloat_Check(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
  py::object f = py::reinterpret_steal<py::object>(PyNumber_Float(obj.ptr()));
  if (!f) throw py::error_already_set();
  return PyFloat_AS_DOUBLE(f.ptr());
}

// The value text of a kind or status held by a host record (a member, or a
// text equal to a member's value).
py::str kind_text(py::handle kind) { return utf8_to_str(std::string(m::kind_value(kind_from_python(kind)))); }

// Accepts a member or its value text, since a member is itself a str. An unknown status raises
// ValueError here, so a record holding a foreign status can be written by to_text_line() only if
// the core accepts it, but not by to_dict().
py::str status_text(py::handle status) {
  auto s = status_of(status);
  if (!s) {
    throw vesk::py::ValueError(py::cast<std::string>(py::repr(status)) + " is not a valid Status");
  }
  return utf8_to_str(std::string(m::status_value(*s)));
}

// ---------------------------------------------------------------------------
// MIRLRecord methods on host objects

py::dict record_to_dict(py::handle self) {
  // Keys are inserted in field order, which a dict keeps. `prov` and `evidence` are new lists, so
  // editing them in the result leaves the record alone, whereas `ext` and `attrs` are the record's
  // own dicts and edits show through.
  py::dict d;
  d["id"] = get(self, "id");
  d["kind"] = kind_text(get(self, "kind"));
  d["ns"] = get(self, "ns");
  d["scope"] = get(self, "scope");
  d["ver"] = get(self, "ver");
  d["created_at"] = get(self, "created_at");
  d["updated_at"] = get(self, "updated_at");
  // float() comes before round(), so an integer confidence of 1 is written as 1.0, and 0.12345678
  // becomes 0.123457. The record itself keeps its full precision.
  d["conf"] = round6_host(py::float_(get(self, "conf")));
  d["status"] = status_text(get(self, "status"));
  d["t0"] = get(self, "t0");
  d["t1"] = get(self, "t1");
  d["prov"] = copy_list(get(self, "prov"));
  d["evidence"] = copy_list(get(self, "evidence"));
  d["ext"] = get(self, "ext");
  d["attrs"] = get(self, "attrs");
  return d;
}

py::dict record_payload_dict(py::handle self) {
  // The two keys are deleted from the fresh dict, not from the record. The remaining values follow
  // record_to_dict(), so `ext` and `attrs` are still shared with the record.
  py::dict d = record_to_dict(self);
  PyDict_DelItemString(d.ptr(), "id");
  PyDict_DelItemString(d.ptr(), "kind");
  return d;
}

py::object record_from_dict(py::handle cls, py::handle data) {
  State& s = vocabulary();
  // Keys in the reader's order; the first failure ends the read.
  py::object id = py::reinterpret_borrow<py::object>(data)[py::str("id")];
  // Calling the Enum class looks a member up by value: a member comes back as itself, its value
  // text gives the member, and other input raises the host's ValueError. `id` and `kind` are the
  // two keys without a default, so their absence is a KeyError.
  py::object kind = s.record_kind(py::reinterpret_borrow<py::object>(data)[py::str("kind")]);
  py::object ns = map_get(data, "ns", py::str(m::DEFAULT_NAMESPACE.data()));
  py::object scope = map_get(data, "scope", py::str(m::DEFAULT_SCOPE.data()));
  py::object ver = map_get(data, "ver", py::str(m::SCHEMA_VERSION.data()));
  // The current time stands in only when the key is missing; an explicit None is kept as None. The
  // clock is read separately for the two fields, so a record lacking both can get times one second
  // apart.
  py::object created_at = map_has(data, "created_at") ? map_get(data, "created_at", py::none())
                                                      : py::object(utf8_to_str(m::utc_now()));
  py::object updated_at = map_has(data, "updated_at") ? map_get(data, "updated_at", py::none())
                                                      : py::object(utf8_to_str(m::utc_now()));
  py::object conf = py::float_(map_get(data, "conf", py::float_(1.0)));
  py::object status = s.status(map_get(data, "status", py::str("asserted")));
  py::object t0 = map_get(data, "t0", py::none());
  py::object t1 = map_get(data, "t1", py::none());
  // list() and dict() make shallow copies: the record gets its own outer containers, while nested
  // values remain those of the input map. An explicit None is not replaced by the fallback, so
  // list(None) raises TypeError.
  py::object prov = s.builtin_list(map_get(data, "prov", py::list()));
  py::object evidence = s.builtin_list(map_get(data, "evidence", py::list()));
  py::object ext = s.builtin_dict(map_get(data, "ext", py::dict()));
  py::object attrs = s.builtin_dict(map_get(data, "attrs", py::dict()));
  // Arguments go by position, so their order has to follow the field order in bind(). Calling
  // `cls` rather than the base class lets a subclass build its own instances.
  return py::reinterpret_borrow<py::object>(cls)(id, kind, ns, scope, ver, created_at, updated_at, conf, status, t0,
                                                 t1, prov, evidence, ext, attrs);
}

std::optional<std::int64_t> line_number_of(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (!PyLong_Check(obj.ptr())) {
    throw vesk::py::TypeError("line_number must be an integer or None, not " + py_type_name(obj));
  }
  return int64_of(obj);
}

py::object record_from_text_line(py::handle cls, py::handle line, py::handle line_number) {
  // The text is copied out before parsing, and type errors in either argument are raised before
  // the core is entered. raise_line_error() does not return, so `r` is used only after a
  // successful read.
  std::string text = text_of("line", line);
  auto number = line_number_of(line_number);
  m::MIRLRecord r;
  try {
    r = m::MIRLRecord::from_text_line(text, number);
  } catch (const m::MIRLLineError& e) {
    raise_line_error(e);
  }
  // The exact base class takes the direct path. A subclass is built through its own `from_dict`,
  // which honours an override; on that path the record passes through record_to_dict(), so `conf`
  // is rounded to six digits and the status has to be a known one.
  if (cls.is(state().record)) return record_to_python(std::move(r));
  return py::reinterpret_borrow<py::object>(cls).attr("from_dict")(record_to_dict(record_to_python(std::move(r))));
}

py::str record_to_text_line(py::handle self) { return utf8_to_str(record_from_python(self).to_text_line()); }

// ---------------------------------------------------------------------------
// IRBatch methods

py::list sorted_by_id(py::handle records) {
  State& s = state();
  // The key function is created on first use and then kept. sorted() returns a new list and is
  // stable, so the batch's own order is untouched and records with equal ids stay in their
  // original relative order.
  if (!s.attrgetter_id) s.attrgetter_id = py::module_::import("operator").attr("attrgetter")("id");
  return s.builtin_sorted(records, py::arg("key") = s.attrgetter_id);
}

py::str batch_to_text(py::handle self) {
  // Host records have to be converted while the interpreter lock is held. After that only core
  // data is touched, so the lock can be released for the writing. `batch` is declared after
  // `release`, so it is also destroyed before the lock is taken back.
  std::vector<m::MIRLRecord> records = records_from_python(get(self, "records"));
  std::string text;
  {
    py::gil_scoped_release release;
    m::IRBatch batch{std::move(records)};
    text = batch.to_text();
  }
  return utf8_to_str(text);
}

py::list batch_to_json(py::handle self) {
  py::list out;
  // Calls `to_dict` through the object, so a record subclass can supply its own form. The output
  // is ordered by id, unlike `kind`, which keeps batch order.
  for (py::handle r : sorted_by_id(get(self, "records"))) out.append(get(r, "to_dict")());
  return out;
}

py::dict batch_by_id(py::handle self) {
  py::dict out;
  for (py::handle r : py::reinterpret_borrow<py::iterable>(get(self, "records"))) {
    // When ids repeat, the last record wins but the key keeps its first position: records a1, b,
    // a2, where a1 and a2 share the id "a", give {"a": a2, "b": b}. The dict takes its own
    // references, and an unhashable id raises here.
    if (PyDict_SetItem(out.ptr(), get(r, "id").ptr(), r.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

py::list batch_kind(py::handle self, py::handle kind) {
  py::list out;
  for (py::handle r : py::reinterpret_borrow<py::iterable>(get(self, "records"))) {
    // Compares with the host's ==, so a member and its value text both match. Identical objects
    // count as equal without calling __eq__. An unknown kind is not an error and gives an empty
    // list.
    int eq = PyObject_RichCompareBool(get(r, "kind").ptr(), kind.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) out.append(r);
  }
  return out;
}

py::object batch_from_text(py::handle cls, py::handle text) {
  std::string data = text_of("text", text);
  m::IRBatch batch;
  try {
    // If from_text() throws, unwinding out of the try block destroys `release` and takes the
    // interpreter lock back before the handler runs. raise_line_error() creates Python objects and
    // depends on that, so the release must stay inside the try.
    py::gil_scoped_release release;
    batch = m::IRBatch::from_text(data);
  } catch (const m::MIRLLineError& e) {
    raise_line_error(e);
  }
  return py::reinterpret_borrow<py::object>(cls)(records_to_python(std::move(batch.records)));
}

py::object batch_from_json(py::handle cls, py::handle payload) {
  py::list records;
  // Items are read by MIRLRecord itself, whatever batch class is being built; `cls` affects only
  // the batch. The first item that fails ends the read, and its error reaches the caller
  // unchanged.
  py::object reader = get(state().record, "from_dict");
  for (py::handle item : py::reinterpret_borrow<py::iterable>(payload)) records.append(reader(item));
  return py::reinterpret_borrow<py::object>(cls)(records);
}

// ---------------------------------------------------------------------------
// Pack methods

py::dict pack_to_dict(py::handle self) {
  // The values are the pack's own objects, so editing `refs` or `payload` through the dict changes
  // the pack too.
  py::dict d;
  for (const char* key :
       {"pack_id", "mode", "lens", "refs", "payload", "budget", "reversible", "token_cost", "profile", "created_at"}) {
    d[key] = get(self, key);
  }
  return d;
}

py::object pack_to_record(py::handle self, py::handle ns, py::handle scope) {
  py::dict attrs;
  // These keys are what pack_from_record() reads back from attrs, so the two lists have to agree.
  // `pack_id` travels as the record's id, and `created_at` is not passed on: the record gets its
  // times from its own default factory.
  for (const char* key : {"mode", "lens", "refs", "payload", "budget", "reversible", "token_cost", "profile"}) {
    attrs[key] = get(self, key);
  }
  State& s = vocabulary();
  // Keyword arguments skip over `ver`, the times and `conf`, which keep their class defaults. The
  // record holds the new outer dict as its attrs, with the pack's `refs` and `payload` inside it
  // uncopied.
  return s.record(py::arg("id") = get(self, "pack_id"), py::arg("kind") = s.kinds[static_cast<int>(m::RecordKind::PACK)],
                  py::arg("ns") = ns, py::arg("scope") = scope,
                  py::arg("status") = s.statuses[static_cast<int>(m::Status::OBSERVED)], py::arg("attrs") = attrs);
}

py::object pack_from_record(py::handle cls, py::handle record) {
  // Plain state() is enough, as no enum member is needed and the record's kind is not looked at.
  // Missing attrs fall back one by one, so a record with empty attrs still yields a pack with mode
  // "context", lens "general" and budget 0.
  State& s = state();
  py::object attrs = get(record, "attrs");
  py::object pack_id = get(record, "id");
  py::object mode = map_get(attrs, "mode", py::str("context"));
  py::object lens = map_get(attrs, "lens", py::str("general"));
  // Unlike pack_to_record(), this direction copies: the pack gets a new list and dict, with nested
  // values shared. `mode` and `lens` pass through unconverted, while int(), bool() and str() apply
  // to the fields below, so a budget of "12" becomes 12.
  py::object refs = s.builtin_list(map_get(attrs, "refs", py::list()));
  py::object payload = s.builtin_dict(map_get(attrs, "payload", py::dict()));
  py::object budget = s.builtin_int(map_get(attrs, "budget", py::int_(0)));
  py::object reversible = s.builtin_bool(map_get(attrs, "reversible", py::bool_(false)));
  py::object token_cost = s.builtin_int(map_get(attrs, "token_cost", py::int_(0)));
  py::object profile = s.builtin_str(map_get(attrs, "profile", py::str("default")));
  py::object created_at = get(record, "created_at");
  return py::reinterpret_borrow<py::object>(cls)(pack_id, mode, lens, refs, payload, budget, reversible, token_cost,
                                                 profile, created_at);
}

// ---------------------------------------------------------------------------
// Report methods

py::list dicts_of(py::handle items) {
  py::list out;
  // Each item answers through its own `to_dict`, so subclasses keep their form. An item without
  // that method raises AttributeError and no partial list is returned.
  for (py::handle item : py::reinterpret_borrow<py::iterable>(items)) out.append(get(item, "to_dict")());
  return out;
}

bool report_valid(py::handle self) {
  // Only a level equal to "error" makes a report invalid; issues of other levels do not count, and
  // a report without issues is valid. The scan stops at the first match.
  py::str error("error");
  for (py::handle issue : py::reinterpret_borrow<py::iterable>(get(self, "issues"))) {
    int eq = PyObject_RichCompareBool(get(issue, "level").ptr(), error.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return false;
  }
  return true;
}

// Appends to whatever object `issues` currently holds, so other holders of that list see the new
// issue. Because validity is computed from the list when read, adding an "error" flips `valid`
// without further bookkeeping.
void report_add(py::handle self, py::handle level, py::handle code, py::handle message, py::handle record_id) {
  get(self, "issues").attr("append")(state().verify_issue(level, code, message, record_id));
}

py::dict report_to_dict(py::handle self) {
  py::dict d;
  // The issue maps are put together here field by field because VerifyIssue is created without a
  // `to_dict`, so dicts_of() cannot serve.
  d["valid"] = py::bool_(report_valid(self));
  py::list issues;
  for (py::handle issue : py::reinterpret_borrow<py::iterable>(get(self, "issues"))) {
    py::dict i;
    for (const char* key : {"level", "code", "message", "record_id"}) i[key] = get(issue, key);
    issues.append(i);
  }
  d["issues"] = issues;
  return d;
}

// The to_dict of a type whose map holds its fields as they are.
py::dict fields_dict(py::handle self, std::initializer_list<const char*> keys) {
  py::dict d;
  for (const char* key : keys) d[key] = get(self, key);
  return d;
}

py::dict candidate_to_dict(py::handle self) {
  py::dict d;
  d["record"] = get(get(self, "record"), "to_dict")();
  // The score is rounded without float() first, so an integer score stays an integer, unlike a
  // record's `conf`. `reasons` is the candidate's own list, while `evidence` is a new list of
  // record maps.
  d["score"] = round6_host(get(self, "score"));
  d["reasons"] = get(self, "reasons");
  d["evidence"] = dicts_of(get(self, "evidence"));
  return d;
}

py::dict search_result_to_dict(py::handle self) {
  py::dict d;
  d["query"] = get(self, "query");
  d["candidates"] = dicts_of(get(self, "candidates"));
  return d;
}

py::dict trace_to_dict(py::handle self) {
  py::dict d;
  d["root_id"] = get(self, "root_id");
  d["nodes"] = dicts_of(get(self, "nodes"));
  d["edges"] = get(self, "edges");
  return d;
}

py::dict reconcile_to_dict(py::handle self) {
  py::dict d;
  d["added_records"] = dicts_of(get(self, "added_records"));
  d["actions"] = get(self, "actions");
  return d;
}

// ---------------------------------------------------------------------------
// iter_textual_fields: a lazy iterator, reading the record's attrs only when
// the first item is asked for, as the host's generator does.

class TextualFields {
 public:
  explicit TextualFields(py::object record) : record_(std::move(record)) {}

  // A resumable walk over attrs.values() that returns one text per call. It drains the open list,
  // then the open dict, and only then takes the next outer value. For attrs {"a": "x", "b": ["y",
  // 1, "z"], "c": {"q": "2", "p": "1"}} the calls give x, y, z, 1, 2: lists keep their order,
  // dicts go by sorted key, and other values are skipped. It looks one level deep only.
  py::object next() {
    if (!started_) {
      // Set before attrs is read, so if that read fails the error is raised once and a later call
      // finds no outer iterator and reports the end, as a finished generator would.
      started_ = true;
      outer_ = py::reinterpret_steal<py::object>(PyObject_GetIter(get(get(record_, "attrs"), "values")().ptr()));
      if (!outer_) throw py::error_already_set();
    }
    while (true) {
      if (inner_) {
        while (PyObject* raw = PyIter_Next(inner_.ptr())) {
          py::object item = py::reinterpret_steal<py::object>(raw);
          if (PyUnicode_Check(item.ptr())) return item;
        }
        // PyIter_Next returns null both at the end and on failure; only a pending error tells the
        // two apart. Without this test a failing iterator would look like a finished one.
        if (PyErr_Occurred()) throw py::error_already_set();
        inner_ = py::object();
      }
      if (map_) {
        while (key_pos_ < keys_.size()) {
          // The position moves on before the value is examined, so the next call resumes at the
          // following key. The sorted key list is a snapshot: a key added to the dict during the
          // walk is not seen, and a removed one raises KeyError.
          py::object item = map_[keys_[key_pos_++]];
          if (PyUnicode_Check(item.ptr())) return item;
        }
        map_ = py::object();
      }
      if (!outer_) throw py::stop_iteration();
      PyObject* raw = PyIter_Next(outer_.ptr());
      if (!raw) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Dropping the outer iterator makes the end permanent: later calls stop at the null test
        // above, even if the record's attrs have grown in the meantime.
        outer_ = py::object();
        throw py::stop_iteration();
      }
      py::object value = py::reinterpret_steal<py::object>(raw);
      if (PyUnicode_Check(value.ptr())) return value;
      if (PyList_Check(value.ptr())) {
        inner_ = py::reinterpret_steal<py::object>(PyObject_GetIter(value.ptr()));
        if (!inner_) throw py::error_already_set();
      } else if (PyDict_Check(value.ptr())) {
        // Sorting the dict itself gives a sorted list of its keys. Keys that cannot be compared
        // with one another raise here, before map_ is set.
        keys_ = state().builtin_sorted(value);
        key_pos_ = 0;
        map_ = value;
      }
    }
  }

 private:
  py::object record_;
  bool started_ = false;
  py::object outer_, inner_, map_;
  py::list keys_;
  std::size_t key_pos_ = 0;
};

// ---------------------------------------------------------------------------
// Class creation

template <typename F, typename... Extra>
void method(py::object cls, const char* name, F&& f, const Extra&... extra) {
  // is_method makes the function bind to the instance on attribute access. A bare C function
  // stored on a class would not receive `self`.
  cls.attr(name) = py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
}

template <typename F, typename... Extra>
void class_method(py::object cls, const char* name, F&& f, const Extra&... extra) {
  // No is_method here: the classmethod wrapper supplies the class as the first argument. When
  // argument names are given they have to cover that parameter too, hence the py::arg("cls") at
  // the call sites. PyClassMethod_New keeps its own reference to the function.
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  cls.attr(name) = py::reinterpret_steal<py::object>(PyClassMethod_New(fn.ptr()));
}

py::object make_enum(py::module_& mod, const char* name, const std::vector<std::pair<std::string, std::string>>& members) {
  py::list items;
  for (const auto& [member, value] : members) items.append(py::make_tuple(member, value));
  py::object enum_mod = py::module_::import("enum");
  // Uses Enum's functional form. `type` mixes in str, which makes members usable as plain text,
  // and `module` with `qualname` lets pickle find the class again. The item order becomes the
  // order in which members are iterated.
  return enum_mod.attr("Enum")(name, items, py::arg("module") = mod.attr("__name__"), py::arg("qualname") = name,
                               py::arg("type") = py::module_::import("builtins").attr("str"));
}

void bind(py::module_& root) {
  py::module_ mod = vesk::binding::submodule(root, "mirl");
  // The class builders below run later, possibly long after bind() has returned. They copy what
  // they need, and may hold `s` by reference because the state is not destroyed.
  State& s = state();
  s.mirl_module = mod;
  s.empty_args = py::tuple();
  py::module_ builtins = py::module_::import("builtins");
  s.builtin_round = builtins.attr("round");
  s.builtin_sorted = builtins.attr("sorted");
  s.builtin_list = builtins.attr("list");
  s.builtin_dict = builtins.attr("dict");
  s.builtin_int = builtins.attr("int");
  s.builtin_bool = builtins.attr("bool");
  s.builtin_str = builtins.attr("str");
  for (const char* name : kRecordFieldNames) {
    // Interned names let attribute lookup match keys by pointer. The loop follows
    // kRecordFieldNames, so record_keys[field] is the right key for each RecordField, provided
    // bind() runs once: a second run would append the names again.
    PyObject* key = PyUnicode_InternFromString(name);
    if (!key) throw py::error_already_set();
    s.record_keys.push_back(py::reinterpret_steal<py::object>(key));
  }

  // Vocabulary.
  std::vector<std::pair<std::string, std::string>> kinds, statuses;
  for (m::RecordKind k : m::ALL_RECORD_KINDS) kinds.emplace_back(m::kind_value(k), m::kind_value(k));
  for (m::Status st : m::ALL_STATUSES) statuses.emplace_back(m::status_name(st), m::status_value(st));
  // The pairs are captured by value since the local vectors are gone by the time the attribute is
  // first asked for.
  lazy_attr(mod, "RecordKind", [mod, kinds]() mutable { return make_enum(mod, "RecordKind", kinds); });
  lazy_attr(mod, "Status", [mod, statuses]() mutable { return make_enum(mod, "Status", statuses); });
  lazy_attr(mod, "SYMBOL_FOR_KIND", []() {
    const State& v = vocabulary();
    py::dict symbols;
    for (const auto& e : m::SYMBOL_FOR_KIND) {
      symbols[v.kinds[static_cast<int>(e.kind)]] = utf8_to_str(std::string(e.symbol));
    }
    // Repeated kinds collapse into one dict key, so comparing the size with the number of kinds
    // reveals a kind that the table leaves out.
    if (symbols.size() != m::RECORD_KIND_COUNT) {
      throw py::value_error("SYMBOL_FOR_KIND must cover every RecordKind");  // never: checked when built
    }
    return py::object(symbols);
  });
  mod.attr("SCHEMA_VERSION") = py::str(m::SCHEMA_VERSION.data(), m::SCHEMA_VERSION.size());
  py::set scopes, modes;
  for (auto sc : m::VALID_SCOPES) scopes.add(py::str(sc.data(), sc.size()));
  for (auto md : m::PACK_MODES) modes.add(py::str(md.data(), md.size()));
  mod.attr("VALID_SCOPES") = scopes;
  mod.attr("PACK_MODES") = modes;
  py::cpp_function now([]() { return utf8_to_str(m::utc_now()); }, py::name("utc_now"),
                       py::doc("The current UTC time as ISO-8601 to the second with the offset \"+00:00\"."));
  now.attr("__module__") = mod.attr("__name__");
  mod.attr("utc_now") = now;
  // Held as a plain object so that the class builders below copy it as one.
  py::object now_fn = now;

  using F = DataclassField;
  const auto D = F::kDefault, M = F::kFactory;
  // Built from the data pointer alone, so these constants have to be NUL-terminated, as string
  // literals are.
  py::str default_ns(m::DEFAULT_NAMESPACE.data()), default_scope(m::DEFAULT_SCOPE.data());

  // Asking for the default status calls vocabulary(), so building this class also makes both
  // enums. build_record() relies on that order: once the record class exists, s.kinds and
  // s.statuses are filled. The field order given here is also the constructor's positional order,
  // used by record_from_dict().
  s.record.define(mod, "MIRLRecord", [=, &s]() mutable {
    py::object cls = make_class(mod, "MIRLRecord",
                          {{"id", "str"}, {"kind", "RecordKind"}, {"ns", "str", D, default_ns},
                           {"scope", "str", D, default_scope}, {"ver", "str", D, py::str(m::SCHEMA_VERSION.data())},
                           {"created_at", "str", M, now_fn}, {"updated_at", "str", M, now_fn},
                           {"conf", "float", D, py::float_(1.0)}, {"status", "Status", D, vocabulary().statuses[0]},
                           {"t0", "Optional[str]", D}, {"t1", "Optional[str]", D}, {"prov", "list[str]", M, s.builtin_list},
                           {"evidence", "list[str]", M, s.builtin_list}, {"ext", "dict[str, Any]", M, s.builtin_dict},
                           {"attrs", "dict[str, Any]", M, s.builtin_dict}});
    method(cls, "to_dict", &record_to_dict);
    method(cls, "payload_dict", &record_payload_dict);
    method(cls, "to_text_line", &record_to_text_line);
    class_method(cls, "from_dict", &record_from_dict, py::arg("cls"), py::arg("data"));
    class_method(cls, "from_text_line", &record_from_text_line, py::arg("cls"), py::arg("line"),
                 py::arg("line_number") = py::none());
    return cls;
  });

  s.batch.define(mod, "IRBatch", [=, &s]() mutable {
    py::object cls = make_class(mod, "IRBatch", {{"records", "list[MIRLRecord]"}});
    method(cls, "to_text", &batch_to_text);
    method(cls, "to_json", &batch_to_json);
    method(cls, "by_id", &batch_by_id);
    method(cls, "kind", &batch_kind, py::arg("kind"));
    class_method(cls, "from_text", &batch_from_text, py::arg("cls"), py::arg("text"));
    class_method(cls, "from_json", &batch_from_json, py::arg("cls"), py::arg("payload"));
    return cls;
  });

  s.pack.define(mod, "Pack", [=, &s]() mutable {
    py::object cls = make_class(mod, "Pack",
                        {{"pack_id", "str"}, {"mode", "str"}, {"lens", "str"}, {"refs", "list[str]"},
                         {"payload", "dict[str, Any]"}, {"budget", "int"}, {"reversible", "bool"}, {"token_cost", "int"},
                         {"profile", "str", D, py::str("default")}, {"created_at", "str", M, now_fn}});
    method(cls, "to_dict", &pack_to_dict);
    method(cls, "to_record", &pack_to_record, py::arg("ns") = default_ns, py::arg("scope") = default_scope);
    class_method(cls, "from_record", &pack_from_record, py::arg("cls"), py::arg("record"));
    return cls;
  });

  s.verify_issue.define(mod, "VerifyIssue", [=, &s]() mutable {
    py::object cls = make_class(mod, "VerifyIssue", {{"level", "str"}, {"code", "str"}, {"message", "str"}, {"record_id", "Optional[str]", D}});
    return cls;
  });

  s.verify_report.define(mod, "VerifyReport", [=, &s]() mutable {
    py::object cls = make_class(mod, "VerifyReport", {{"issues", "list[VerifyIssue]", M, s.builtin_list}});
    // `valid` is a property recomputed on each read and not a dataclass field, so it is absent
    // from the constructor and from equality.
    cls.attr("valid") =
        builtins.attr("property")(py::cpp_function(&report_valid, py::name("valid"), py::is_method(cls)));
    method(cls, "add", &report_add, py::arg("level"), py::arg("code"), py::arg("message"),
           py::arg("record_id") = py::none());
    method(cls, "to_dict", &report_to_dict);
    return cls;
  });

  s.persist_report.define(mod, "PersistReport", [=, &s]() mutable {
    py::object cls = make_class(mod, "PersistReport", {{"stored_ids", "list[str]"}, {"store_path", "str"},
                                                       {"left_out", "list[dict]", M, s.builtin_list}});
    // `left_out` appears in the map only when it is truthy, so a report that left nothing out has
    // just its two other keys. The truth test is the host's and can itself raise, which is why the
    // result is checked for a negative value.
    method(cls, "to_dict", [](py::handle self) {
      py::dict d = fields_dict(self, {"stored_ids", "store_path"});
      py::object left_out = get(self, "left_out");
      const int any = PyObject_IsTrue(left_out.ptr());
      if (any < 0) throw py::error_already_set();
      if (any) d["left_out"] = left_out;
      return d;
    });
    return cls;
  });

  s.search_candidate.define(mod, "SearchCandidate", [=, &s]() mutable {
    py::object cls = make_class(mod, "SearchCandidate",
                                    {{"record", "MIRLRecord"}, {"score", "float"},
                                     {"reasons", "list[str]", M, s.builtin_list},
                                     {"evidence", "list[MIRLRecord]", M, s.builtin_list}});
    method(cls, "to_dict", &candidate_to_dict);
    return cls;
  });

  s.search_result.define(mod, "SearchResult", [=, &s]() mutable {
    py::object cls = make_class(mod, "SearchResult", {{"query", "str"}, {"candidates", "list[SearchCandidate]"}});
    method(cls, "to_dict", &search_result_to_dict);
    return cls;
  });

  s.trace_graph.define(mod, "TraceGraph", [=, &s]() mutable {
    py::object cls = make_class(mod, "TraceGraph",
                               {{"root_id", "str"}, {"nodes", "list[MIRLRecord]"}, {"edges", "list[dict[str, str]]"}});
    method(cls, "to_dict", &trace_to_dict);
    return cls;
  });

  s.reconcile_report.define(mod, "ReconcileReport", [=, &s]() mutable {
    py::object cls = make_class(mod, "ReconcileReport", {{"added_records", "list[MIRLRecord]"}, {"actions", "list[dict[str, Any]]"}});
    method(cls, "to_dict", &reconcile_to_dict);
    return cls;
  });

  s.artifact.define(mod, "Artifact", [=, &s]() mutable {
    py::object cls = make_class(mod, "Artifact",
                            {{"target", "str"}, {"body", "str"}, {"metadata", "dict[str, Any]", M, s.builtin_dict}});
    method(cls, "to_dict", [](py::handle self) { return fields_dict(self, {"target", "body", "metadata"}); });
    return cls;
  });
  // Record text helpers.
  mod.def(
      "token_count", [](py::handle text) { return m::token_count(text_of("text", text)); }, py::arg("text"),
      "The token estimate of a text (exact cl100k_base counts when the tokenizer data is present).");
  // Both arguments are converted to core values before the comparison, so the host maps are only
  // read.
  mod.def(
      "cosine_similarity",
      [](py::handle left, py::handle right) { return m::cosine_similarity(from_python(left), from_python(right)); },
      py::arg("left"), py::arg("right"), "The cosine of two term-weight maps.");
  // The iterator type is registered ahead of iter_textual_fields(), which returns an instance of
  // it. `__iter__` gives back the same object, so a loop that is broken off and restarted
  // continues where it stopped.
  py::class_<TextualFields>(mod, "_TextualFieldIterator")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &TextualFields::next);
  mod.def(
      "iter_textual_fields", [](py::object record) { return TextualFields(std::move(record)); }, py::arg("record"),
      "The texts held in a record's attrs, produced lazily.");

  mod.def(
      "_convert_records", [](py::handle records) { return records_to_python(records_from_python(records)); },
      py::arg("records"),
      "New host records made from the given ones through the core's records (for benchmarks and tests of the "
      "conversion itself).");

  // Comes last because it looks at what the module already offers; run earlier, it would find none
  // of the names above.
  publish_package_names(root);
}

}  // namespace

// A dataclass made with the standard `dataclasses` module, of module `mod`
// (not set on it: the caller registers it as a lazy attribute).
py::object make_class(py::module_& mod, const char* name, std::initializer_list<DataclassField> definitions, bool frozen) {
  // Definitions have to list required fields before those with defaults, or `dataclasses` raises
  // TypeError. A kDefault value is one object shared by the instances, while a kFactory value is
  // called for each new instance, which is why lists, dicts and times use the factory form.
  py::object dataclasses = py::module_::import("dataclasses");
  py::list fields;
  for (const auto& f : definitions) {
    if (f.how == DataclassField::kRequired) {
      fields.append(py::make_tuple(f.name, f.annotation));
    } else {
      py::object field = f.how == DataclassField::kDefault ? dataclasses.attr("field")(py::arg("default") = f.value)
                                                       : dataclasses.attr("field")(py::arg("default_factory") = f.value);
      fields.append(py::make_tuple(f.name, f.annotation, field));
    }
  }
  return dataclasses.attr("make_dataclass")(name, fields, py::arg("module") = mod.attr("__name__"),
                                            py::arg("frozen") = frozen);
}


// ---------------------------------------------------------------------------
// Exported helpers

py::handle record_kind_class() { return vocabulary().record_kind; }
// The returned handle is borrowed: the state owns the reference, so a caller that stores it beyond
// a quick use needs no release but must not decrease its count. The call goes through vocabulary()
// because `status` is null until the enums are made.
py::handle status_class() { return vocabulary().status; }
py::handle record_class() { return state().record; }
py::handle batch_class() { return state().batch; }
py::handle pack_class() { return state().pack; }
py::handle verify_issue_class() { return state().verify_issue; }
py::handle verify_report_class() { return state().verify_report; }
py::handle persist_report_class() { return state().persist_report; }
py::handle search_candidate_class() { return state().search_candidate; }
py::handle search_result_class() { return state().search_result; }
py::handle trace_graph_class() { return state().trace_graph; }
py::handle reconcile_report_class() { return state().reconcile_report; }
py::handle artifact_class() { return state().artifact; }

// Returns the shared member itself, not an equal copy, so identity tests in host code and in
// member_of() succeed.
py::object kind_to_python(m::RecordKind kind) { return vocabulary().kinds[static_cast<int>(kind)]; }
py::object status_to_python(m::Status st) { return vocabulary().statuses[static_cast<int>(st)]; }

m::RecordKind kind_from_python(py::handle obj) {
  // A member passes this test too, because RecordKind mixes in str and its text is the value.
  // Unknown text and objects that are not strings end in the same ValueError, with the object's
  // repr in the message.
  if (PyUnicode_Check(obj.ptr())) {
    if (auto k = m::parse_record_kind(str_to_utf8(obj))) return *k;
  }
  throw vesk::py::ValueError(py::cast<std::string>(py::repr(obj)) + " is not a valid RecordKind");
}

namespace {

// Reads a host record's fields by attribute lookup with the interned names
// (for a dataclass instance that is a look into its inline values).
class FieldReader {
 public:
  explicit FieldReader(py::handle obj) : obj_(obj) {}

  py::object operator()(RecordField field) const {
    // PyObject_GetAttr returns a new reference, which the wrapper takes over, so the value stays
    // alive even if the record's field is reassigned while it is being converted.
    PyObject* v = PyObject_GetAttr(obj_.ptr(), state().record_keys[field].ptr());
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }

 private:
  py::handle obj_;
};

// The member a field holds, found by identity first (the usual case), then
// by value text.
template <class E>
std::optional<E> member_of(const std::vector<py::object>& members, py::handle obj) {
  // Only identity is tried here. An empty result sends fill_record() on to the slower reading by
  // text, which covers records whose kind or status was given as a plain string.
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].ptr() == obj.ptr()) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Reads the fields in order and throws at the first one of the wrong type, leaving `r` partly
// filled; both callers then discard it. `id` must be a str, while the namespace, scope, version
// and times may be None.
void fill_record(py::handle obj, m::MIRLRecord& r) {
  State& s = vocabulary();
  const FieldReader field(obj);
  r.id = text_of("id", field(kId));
  py::object kind = field(kKind);
  if (auto k = member_of<m::RecordKind>(s.kinds, kind)) {
    r.kind = *k;
  } else {
    r.kind = kind_from_python(kind);
  }
  r.ns = nullable_of("ns", field(kNs));
  r.scope = nullable_of("scope", field(kScope));
  r.ver = nullable_of("ver", field(kVer));
  r.created_at = nullable_of("created_at", field(kCreatedAt));
  r.updated_at = nullable_of("updated_at", field(kUpdatedAt));
  r.conf = conf_of(field(kConf));
  py::object status = field(kStatus);
  if (auto st = member_of<m::Status>(s.statuses, status)) {
    r.status = *st;
  } else if (auto parsed = status_of(status)) {
    r.status = *parsed;
  } else {
    // A status outside the vocabulary is not an error here. Its str() form is kept beside the enum
    // field, so the text "no-such-status" survives the trip and build_record() puts it back as a
    // plain str.
    r.foreign_status = py::cast<std::string>(py::str(status));
  }
  r.t0 = nullable_of("t0", field(kT0));
  r.t1 = nullable_of("t1", field(kT1));
  r.prov = text_list_of("prov", field(kProv));
  r.evidence = text_list_of("evidence", field(kEvidence));
  r.ext = from_python(field(kExt));
  r.attrs = from_python(field(kAttrs));
}

// Host strs made for the text fields of the previous record of a batch:
// records of one batch mostly share their namespace, scope, version and
// often their times, and a str is immutable, so an equal text reuses the
// object instead of decoding it again.
class TextReuse {
 public:
  PyObject* get(int slot, const std::string& text) {  // new reference
    Entry& e = entries_[slot];
    // The object test matters for a fresh entry: its stored text is empty, so an empty text would
    // otherwise match with no object to return. One entry per slot is remembered, so the texts a,
    // a, b, a cause three decodings and one reuse.
    if (e.obj && e.text == text) return e.obj.inc_ref().ptr();
    e.obj = py::reinterpret_steal<py::object>(new_str(text));
    // Stored only after the new object exists. If decoding throws, the entry still pairs its old
    // text with its old object.
    e.text = text;
    return e.obj.inc_ref().ptr();
  }

 private:
  struct Entry {
    std::string text;
    py::object obj;
  };
  Entry entries_[kRecordFieldCount];
};

py::object build_record(const m::MIRLRecord& r, TextReuse* reuse);

}  // namespace

m::MIRLRecord record_from_python(py::handle obj) {
  m::MIRLRecord r;
  fill_record(obj, r);
  return r;
}

// A single record has no predecessor to share texts with, so no reuse cache is passed.
py::object record_to_python(const m::MIRLRecord& r) { return build_record(r, nullptr); }

namespace {

py::object build_record(const m::MIRLRecord& r, TextReuse* reuse) {
  // Plain state() suffices because using s.record below needs the class, and building the class
  // fills the enum members.
  State& s = state();
  // The dataclass's __init__ only stores its fifteen arguments; storing
  // them here does the same without running Python code.
  py::object obj = py::reinterpret_steal<py::object>(
      PyBaseObject_Type.tp_new(reinterpret_cast<PyTypeObject*>(s.record.ptr()), s.empty_args.ptr(), nullptr));
  if (!obj) throw py::error_already_set();
  // Checks for null first, so a failed conversion in the argument surfaces as its Python error.
  // Setting the attribute takes its own reference, so the one passed in is dropped on success and
  // failure alike. A field added to the record class needs its own put() below, since __init__ and
  // its defaults are bypassed.
  auto put = [&](RecordField field, PyObject* value) {  // steals value
    if (!value) throw py::error_already_set();
    // The generic store, as the dataclass's __init__ does with `self.x = x`
    // (the instance keeps its inline values; no dict is made).
    const int rc = PyObject_GenericSetAttr(obj.ptr(), s.record_keys[field].ptr(), value);
    Py_DECREF(value);
    if (rc < 0) throw py::error_already_set();
  };
  // Each branch hands back a new reference, None included, as put() expects. The field number
  // doubles as the cache slot, so `t0` and `t1` are reused separately.
  auto nullable = [&](RecordField field, const m::NullableText& t) {
    if (!t) Py_RETURN_NONE;
    return reuse ? reuse->get(field, *t) : new_str(*t);
  };
  put(kId, new_str(r.id));
  put(kKind, s.kinds[static_cast<int>(r.kind)].inc_ref().ptr());
  for (RecordField f : {kNs, kScope, kVer, kCreatedAt, kUpdatedAt}) {
    const m::NullableText& t = f == kNs ? r.ns : f == kScope ? r.scope : f == kVer ? r.ver
                               : f == kCreatedAt ? r.created_at : r.updated_at;
    put(f, nullable(f, t));
  }
  put(kConf, PyFloat_FromDouble(r.conf));
  // A foreign status takes precedence over the enum field and becomes a plain str. The inc_ref()
  // gives put() a reference of its own, leaving the state's member untouched.
  put(kStatus, r.foreign_status ? new_str(*r.foreign_status) : s.statuses[static_cast<int>(r.status)].inc_ref().ptr());
  put(kT0, nullable(kT0, r.t0));
  put(kT1, nullable(kT1, r.t1));
  put(kProv, text_list_to_python(r.prov).release().ptr());
  put(kEvidence, text_list_to_python(r.evidence).release().ptr());
  put(kExt, to_python(r.ext).release().ptr());
  put(kAttrs, to_python(r.attrs).release().ptr());
  return obj;
}

}  // namespace

py::object record_to_python(m::MIRLRecord&& r) { return record_to_python(static_cast<const m::MIRLRecord&>(r)); }

std::vector<m::MIRLRecord> records_from_python(py::handle iterable) {
  std::vector<m::MIRLRecord> out;
  // The hint only sizes the first allocation. A generator without a length gives 0 and the vector
  // grows as needed; a negative result means that the object's own length method raised.
  const Py_ssize_t hint = PyObject_LengthHint(iterable.ptr(), 0);
  if (hint < 0) throw py::error_already_set();
  out.reserve(static_cast<std::size_t>(hint));
  // Records are filled in place at the end of the vector. If one fails, the exception discards
  // those already converted, so callers get the whole list or an error.
  for (py::handle r : py::reinterpret_borrow<py::iterable>(iterable)) fill_record(r, out.emplace_back());
  return out;
}

namespace {

// Holds the host's cyclic garbage collector off while a batch of new,
// acyclic objects is built (no host code runs meanwhile), so building many
// records does not trigger collections that walk every tracked object; the
// allocation counts still stand, so the next collection comes as usual.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

py::list records_to_python(std::vector<m::MIRLRecord>&& records) {
  // Converted from the back, each record is released as soon as its host
  // copy exists and the vector shrinks as it empties, so a large batch and
  // its host form never both exist in full.
  PyObject* raw = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (!raw) throw py::error_already_set();
  py::list out = py::reinterpret_steal<py::list>(raw);
  // One cache spans the whole batch, which is what lets neighbouring records share their text
  // objects.
  TextReuse reuse;
  std::size_t capacity = records.capacity();
  while (!records.empty()) {
    const std::size_t i = records.size() - 1;
    // The index is taken before pop_back(), so filling from the back still leaves the list in the
    // original order. The macro takes over the reference and does not release a previous value,
    // which is right because the slot is still null.
    PyList_SET_ITEM(raw, static_cast<Py_ssize_t>(i), build_record(records.back(), &reuse).release().ptr());
    records.pop_back();
    // Shrinking at half the capacity keeps the number of reallocations small. If each shrink is
    // exact, 10,000 records shrink at 4,999, 2,498 and 1,248 left; the next threshold lies below
    // the 1,024 limit, where the saving is too small to matter.
    if (records.size() > 1024 && records.size() < capacity / 2) {
      records.shrink_to_fit();
      capacity = records.capacity();
      malloc_trim(0);  // hand the freed record memory back for the host objects still to come
    }
  }
  return out;
}

// Only `records` is read from the batch object, so anything with that attribute is accepted, and
// its records may come from any iterable.
m::IRBatch batch_from_python(py::handle obj) { return m::IRBatch{records_from_python(get(obj, "records"))}; }

// Consumes the batch: its records are moved out and released one by one during the conversion.
py::object batch_to_python(m::IRBatch&& batch) { return state().batch(records_to_python(std::move(batch.records))); }

namespace {

// A pack's count: int(value), which the core holds in 64 bits; a larger one
// is refused by name, as the core's pack reader refuses it.
std::int64_t pack_count(const char* field, py::handle value) {
  py::object n = state().builtin_int(value);
  int overflow = 0;
  // int() has already run, so 3.9 arrives as 3 and "12" as 12. `overflow` is nonzero for values
  // beyond either end of the range: 9223372036854775807 fits, and one more is refused with the
  // field's name.
  const long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (overflow != 0) {
    throw vesk::py::ValueError(std::string("PACK ") + field + " does not fit in 64 bits: " +
                               py::cast<std::string>(py::str(n)));
  }
  // -1 is both a legal count and the error result, so a pending Python error has to decide which
  // one it is.
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  return x;
}

}  // namespace

// Stricter than the host class, whose constructor checks nothing: the text fields have to be str,
// `created_at` included, and None is refused. `reversible` goes by truth value, so a nonempty
// string counts as true.
m::Pack pack_from_python(py::handle obj) {
  m::Pack p;
  p.pack_id = text_of("pack_id", get(obj, "pack_id"));
  p.mode = text_of("mode", get(obj, "mode"));
  p.lens = text_of("lens", get(obj, "lens"));
  p.refs = text_list_of("refs", get(obj, "refs"));
  p.payload = from_python(get(obj, "payload"));
  p.budget = pack_count("budget", get(obj, "budget"));
  p.reversible = py::cast<bool>(state().builtin_bool(get(obj, "reversible")));
  p.token_cost = pack_count("token_cost", get(obj, "token_cost"));
  p.profile = text_of("profile", get(obj, "profile"));
  p.created_at = text_of("created_at", get(obj, "created_at"));
  return p;
}

py::object pack_to_python(const m::Pack& p) {
  // Positional arguments in the order of the Pack fields in bind(); reordering either side alone
  // would swap values without an error, as the constructor does not check types. The host pack
  // gets new containers, not views of `p`.
  return state().pack(utf8_to_str(p.pack_id), utf8_to_str(p.mode), utf8_to_str(p.lens), text_list_to_python(p.refs),
                      to_python(p.payload), py::int_(p.budget), py::bool_(p.reversible), py::int_(p.token_cost),
                      utf8_to_str(p.profile), utf8_to_str(p.created_at));
}

m::VerifyReport verify_report_from_python(py::handle obj) {
  m::VerifyReport report;
  for (py::handle issue : py::reinterpret_borrow<py::iterable>(get(obj, "issues"))) {
    // Issues are re-added in their order through the core's own add(). `record_id` alone may be
    // None; the other three have to be strings.
    report.add(text_of("level", get(issue, "level")), text_of("code", get(issue, "code")),
               text_of("message", get(issue, "message")), nullable_of("record_id", get(issue, "record_id")));
  }
  return report;
}

py::object verify_report_to_python(const m::VerifyReport& report) {
  State& s = state();
  py::list issues;
  for (const auto& i : report.issues) {
    issues.append(s.verify_issue(utf8_to_str(i.level), utf8_to_str(i.code), utf8_to_str(i.message),
                                 nullable_to_python(i.record_id)));
  }
  // The new list itself becomes the report's `issues`, so a later `add` on the host report appends
  // to it and does not touch the core report.
  return s.verify_report(issues);
}

py::object persist_report_to_python(const m::PersistReport& report) {
  // With nothing left out the argument is omitted, and the class's factory supplies a fresh empty
  // list.
  if (report.left_out.empty()) {
    return state().persist_report(text_list_to_python(report.stored_ids), fs_path_to_str(report.store_path));
  }
  return state().persist_report(text_list_to_python(report.stored_ids), fs_path_to_str(report.store_path),
                                to_python(m::Value(report.left_out)));
}

py::object search_candidate_to_python(const m::SearchCandidate& c) {
  py::list evidence;
  // Evidence records are converted one at a time by copying, as the candidate is only borrowed, so
  // texts are not shared between them the way records_to_python() shares them.
  for (const auto& r : c.evidence) evidence.append(record_to_python(r));
  return state().search_candidate(record_to_python(c.record), py::float_(c.score), text_list_to_python(c.reasons),
                                  evidence);
}

py::object search_result_to_python(const m::SearchResult& result) {
  py::list candidates;
  for (const auto& c : result.candidates) candidates.append(search_candidate_to_python(c));
  return state().search_result(utf8_to_str(result.query), candidates);
}

py::object trace_graph_to_python(const m::TraceGraph& graph) {
  py::list nodes;
  for (const auto& r : graph.nodes) nodes.append(record_to_python(r));
  // `edges` is converted as one core value into host lists and dicts, whereas the nodes become
  // real record objects, which trace_to_dict() needs for their `to_dict`.
  return state().trace_graph(utf8_to_str(graph.root_id), nodes, to_python(graph.edges));
}

py::object reconcile_report_to_python(const m::ReconcileReport& report) {
  py::list added;
  for (const auto& r : report.added_records) added.append(record_to_python(r));
  return state().reconcile_report(added, to_python(report.actions));
}

py::object artifact_to_python(const m::Artifact& artifact) {
  return state().artifact(utf8_to_str(artifact.target), utf8_to_str(artifact.body), to_python(artifact.metadata));
}

// Does what `raise ValueError(message) from cause` does in Python. It leaves only by throwing, and
// the callers count on that. The interpreter lock has to be held, since it creates Python objects.
void raise_line_error(const m::MIRLLineError& e) {
  py::object cause;
  switch (e.cause()) {
    case m::MIRLLineError::Cause::KeyError:
      cause = py::reinterpret_borrow<py::object>(PyExc_KeyError)(utf8_to_str(e.cause_message()));
      break;
    case m::MIRLLineError::Cause::TypeError:
      cause = py::reinterpret_borrow<py::object>(PyExc_TypeError)(utf8_to_str(e.cause_message()));
      break;
    case m::MIRLLineError::Cause::JSONDecodeError:
      // JSONDecodeError is built from message, document and position, from which it works out its
      // own line and column, so the cause looks like one raised by the `json` module.
      cause = py::module_::import("json").attr("JSONDecodeError")(utf8_to_str(e.json_msg), utf8_to_str(e.json_doc),
                                                                  py::int_(e.json_pos));
      break;
    case m::MIRLLineError::Cause::ValueError:
      cause = py::reinterpret_borrow<py::object>(PyExc_ValueError)(utf8_to_str(e.cause_message()));
      break;
    case m::MIRLLineError::Cause::None:
      break;
  }
  // The raised type is ValueError whatever the cause was; code that needs the KeyError or
  // TypeError behind it has to look at `__cause__`, which stays unset for Cause::None.
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_ValueError)(utf8_to_str(e.what()));
  if (cause) PyException_SetCause(exc.ptr(), cause.release().ptr());  // steals the cause
  // PyErr_SetObject takes its own references, and error_already_set then picks the pending error
  // up and carries it through the C++ frames back to Python.
  PyErr_SetObject(PyExc_ValueError, exc.ptr());
  throw py::error_already_set();
}

void publish_package_names(py::module_& root) {
  // Import order of the published names, with the module defining each.
  static const std::pair<const char*, const char*> kDefined[] = {
      {"Artifact", "mirl"},         {"IRBatch", "mirl"},           {"MIRLRecord", "mirl"},
      {"Pack", "mirl"},             {"PersistReport", "mirl"},     {"ReconcileReport", "mirl"},
      {"RecordKind", "mirl"},       {"SearchResult", "mirl"},      {"Status", "mirl"},
      {"TraceGraph", "mirl"},       {"VerifyReport", "mirl"},      {"VeskRuntime", "runtime"},
      {"ReasonedRetrieval", "sdk"}, {"ReasoningSession", "sdk"},   {"VeskSDK", "sdk"}};
  // The list of published names, in its own order.
  static const char* const kAll[] = {"Artifact",   "IRBatch",       "MIRLRecord",        "Pack",
                                     "PersistReport", "ReconcileReport", "RecordKind",     "ReasonedRetrieval",
                                     "ReasoningSession", "SearchResult", "VeskRuntime",    "VeskSDK",
                                     "Status",     "TraceGraph",    "VerifyReport"};
  // A name its module builds on first use is published the same way: the
  // package's look-up builds it through the module, so both give one object.
  for (const auto& [name, module] : kDefined) {
    // Names whose module is not bound yet are passed over without an error, so the function can
    // run before `runtime` or `sdk` exist, and calling it again once they do adds their names.
    if (!py::hasattr(root, module)) continue;
    py::object sub = root.attr(module);
    if (!has_attr_unbuilt(sub, name)) continue;
    // Looks straight into the module's dict, because an ordinary attribute lookup would trigger
    // the building of a lazy name. A name already there is copied to the package at once; the
    // others are forwarded on first use.
    if (PyDict_GetItemString(PyModule_GetDict(sub.ptr()), name) != nullptr) {
      root.attr(name) = sub.attr(name);
    } else {
      // `name` is captured with an initializer because a structured binding cannot be captured
      // directly in C++17. The pointer refers to a string literal, so it remains valid however
      // late the look-up happens; `sub` is held by value to keep the module alive.
      lazy_attr(root, name, [sub, name = name]() { return lazy_value(sub, name); });
    }
  }
  py::list all;
  for (const char* name : kAll) {
    // Only names the package can supply are listed, since `from package import *` fails on a
    // listed name that does not exist. The list is rebuilt in full on each call, so it follows the
    // names added since.
    if (has_attr_unbuilt(root, name)) all.append(name);
  }
  root.attr("__all__") = all;
}

VESK_BINDING("mirl", bind);

}  // namespace vesk::binding::mirl
