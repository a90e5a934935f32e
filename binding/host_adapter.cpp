// Host vector back ends behind the core VectorAdapter interface.
#include "binding/host_adapter.hpp"

#include <pybind11/stl.h>

#include "binding/bind_mirl.hpp"
#include "binding/convert.hpp"

namespace vesk::binding::vector_adapters {
namespace {

namespace va = vesk::vector_adapters;
namespace m = vesk::mirl;

// Wraps a Python vector back end so that the core can call it as a VectorAdapter.
// adapter_from_python keeps a native adapter as it is and puts another object in a
// HostVectorAdapter; adapter_to_python undoes this. The interface calls that use the host object
// take the GIL, turn records into a fresh Python list, and copy the answer into core types before
// the GIL goes. Members are looked up per call, so a change on the host object shows at once.
py::object member(py::handle obj, const char* name) {
  if (!py::hasattr(obj, name)) return py::none();
  return obj.attr(name);
}

bool callable_member(py::handle obj, const char* name) {
  py::object v = member(obj, name);
  return !v.is_none() && PyCallable_Check(v.ptr());
}

// Whether `search` takes a parameter named scope or arbitrary keywords; a
// signature that cannot be read counts as no.
bool search_takes_scope(py::handle search) {
  try {
    py::object sig = py::module_::import("inspect").attr("signature")(search);
    py::object var_keyword = py::module_::import("inspect").attr("Parameter").attr("VAR_KEYWORD");
    // search(q, limit, namespace, **kw) counts as yes through its VAR_KEYWORD parameter, search(q,
    // limit, namespace) as no.
    for (py::handle p : py::reinterpret_borrow<py::iterable>(sig.attr("parameters").attr("values")())) {
      if (py::cast<std::string>(p.attr("name")) == "scope" || py::object(p.attr("kind")).equal(var_keyword)) return true;
    }
    return false;
  } catch (py::error_already_set& e) {
    // inspect.signature raises TypeError for an object it does not support and ValueError when no
    // signature can be found, as with some built-ins; other errors go on to the caller.
    if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) return false;
    throw;
  }
}

py::list records_list(const std::vector<m::MIRLRecord>& records) {
  py::list out;
  for (const auto& r : records) out.append(mirl::record_to_python(r));
  return out;
}

class HostVectorAdapter : public va::VectorAdapter {
 public:
  explicit HostVectorAdapter(py::handle obj) : obj_(py::reinterpret_borrow<py::object>(obj)) {}
  ~HostVectorAdapter() override {
    py::gil_scoped_acquire gil;
    // Released inside the body, where gil is still held; the member's own destructor runs after
    // gil has gone.
    obj_ = py::object();
  }
  const py::object& object() const noexcept { return obj_; }
  // What a host adapter's calls cost is unknown: they may call out.
  bool waits_outside() const override { return true; }

  std::string name() const override {
    py::gil_scoped_acquire gil;
    py::object n = member(obj_, "name");
    return n.is_none() ? std::string("unknown") : py::cast<std::string>(py::str(n));
  }
  void index_records(const std::vector<m::MIRLRecord>& records) override {
    py::gil_scoped_acquire gil;
    obj_.attr("index_records")(records_list(records));
  }
  vesk::vector::SearchHits search(std::string_view query, std::int64_t limit, const std::optional<std::string>& ns,
                                  const std::optional<std::string>& scope) override {
    py::gil_scoped_acquire gil;
    py::object search = obj_.attr("search");
    py::object q = utf8_to_str(std::string(query));
    py::object n = ns ? py::object(utf8_to_str(*ns)) : py::object(py::none());
    py::object result;
    // Passing scope to a search that does not take it would raise TypeError, so it is left out
    // then and the host is not told of it. Where it is taken, an absent scope is passed as None.
    if (search_takes_scope(search)) {
      py::object s = scope ? py::object(utf8_to_str(*scope)) : py::object(py::none());
      result = search(q, py::arg("limit") = limit, py::arg("namespace") = n, py::arg("scope") = s);
    } else {
      result = search(q, py::arg("limit") = limit, py::arg("namespace") = n);
    }
    vesk::vector::SearchHits hits;
    // The result must be a mapping from record id to score, as items() is called on it; hits keep
    // its order. py::float_ converts as float() does, so a score of 1 arrives as 1.0.
    for (py::handle item : py::reinterpret_borrow<py::iterable>(result.attr("items")())) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      hits.emplace_back(str_to_utf8(pair[0]), py::cast<double>(py::float_(pair[1])));
    }
    return hits;
  }
  bool search_accepts_scope() const override { return true; }  // decided per call from the host signature

  bool has_check_ready() const override {
    py::gil_scoped_acquire gil;
    return callable_member(obj_, "check_ready");
  }
  void check_ready() override {
    py::gil_scoped_acquire gil;
    obj_.attr("check_ready")();
  }
  bool has_stale_records() const override {
    py::gil_scoped_acquire gil;
    return !member(obj_, "stale_records").is_none();
  }
  std::vector<vesk::vector::StaleEntry> stale_records(const std::vector<m::MIRLRecord>& records) override {
    py::gil_scoped_acquire gil;
    std::vector<vesk::vector::StaleEntry> out;
    for (py::handle e : py::reinterpret_borrow<py::iterable>(obj_.attr("stale_records")(records_list(records)))) {
      out.push_back({py::cast<std::string>(py::str(e["record_id"])), py::cast<std::string>(py::str(e["reason"]))});
    }
    return out;
  }
  bool has_sync_boundaries() const override {
    py::gil_scoped_acquire gil;
    return callable_member(obj_, "sync_boundaries");
  }
  va::BoundarySyncResult sync_boundaries(const std::vector<m::MIRLRecord>& records) override {
    py::gil_scoped_acquire gil;
    py::object result = obj_.attr("sync_boundaries")(records_list(records));
    va::BoundarySyncResult out;
    // A result without get, such as None, gives empty lists, and so does a missing key. Ids go
    // through str(): {"updated": ["a", 7]} fills updated with "a" and "7".
    auto ids = [&](const char* key) {
      std::vector<std::string> v;
      if (py::hasattr(result, "get")) {
        py::object list = result.attr("get")(key, py::list());
        for (py::handle id : py::reinterpret_borrow<py::iterable>(list)) v.push_back(py::cast<std::string>(py::str(id)));
      }
      return v;
    };
    out.updated = ids("updated");
    out.skipped_missing = ids("skipped_missing");
    out.skipped_render_version = ids("skipped_render_version");
    out.skipped_content_changed = ids("skipped_content_changed");
    if (py::hasattr(result, "get")) out.already_ok = py::cast<std::int64_t>(result.attr("get")("already_ok", 0));
    return out;
  }

 private:
  py::object obj_;
};

}  // namespace

va::AdapterPtr adapter_from_python(py::handle obj) {
  try {
    // The cast shares the native adapter's own pointer and throws cast_error for an object of
    // another type, which is what sends it to the wrapper.
    return py::cast<va::AdapterPtr>(obj);
  } catch (const py::cast_error&) {
    return std::make_shared<HostVectorAdapter>(obj);
  }
}

py::object adapter_to_python(const va::AdapterPtr& adapter) {
  // Giving back the object itself keeps its identity: host code gets what it passed in, not a
  // wrapper around it. Copying it raises a reference count, so the GIL must be held.
  if (auto* host = dynamic_cast<HostVectorAdapter*>(adapter.get())) return host->object();
  return py::cast(adapter);
}

}  // namespace vesk::binding::vector_adapters
