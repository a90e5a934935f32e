// libcurl and libpq opened on first use; see client_libraries.hpp.
#include "vesk_runtime/client_libraries.hpp"

#include <dlfcn.h>

#include <atomic>
#include <type_traits>
#include <mutex>

#include "vesk_runtime/process/fork_guard.hpp"

namespace vesk::client_libraries {
namespace {

// The libraries by the names their Debian packages install for programs
// (the names the linker would have recorded); their interfaces have kept
// these names for many releases.
constexpr const char* kCurlLibrary = "libcurl.so.4";
constexpr const char* kPqLibrary = "libpq.so.5";

// Opens `library` and fills `table` through `fill`, once it succeeds: a
// failure leaves `loaded` false and throws, so the next call tries again. The
// handle is never closed: the functions stay valid for the process's life.
template <class Table, class Fill>
const Table& open_once(const char* library, Table& table, std::atomic<bool>& loaded, std::mutex& lock, Fill fill) {
  if (loaded.load(std::memory_order_acquire)) return table;
  std::lock_guard<std::mutex> guard(lock);
  if (loaded.load(std::memory_order_relaxed)) return table;
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw Unavailable(std::string("cannot open ") + library + ": " + (why ? why : "unknown reason"));
  }
  auto find = [&](auto& slot, const char* name) {
    void* fn = dlsym(handle, name);
    if (fn == nullptr) throw Unavailable(std::string(library) + " has no function " + name);
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(fn);
  };
  fill(find);
  loaded.store(true, std::memory_order_release);
  return table;
}

Curl curl_table;
Pq pq_table;
std::atomic<bool> curl_open{false}, pq_open{false};
std::mutex curl_lock, pq_lock;
[[maybe_unused]] const bool kLocksRenewed = vesk::fork::renew_in_child(curl_lock) && vesk::fork::renew_in_child(pq_lock);

}  // namespace

const Curl& curl() {
  return open_once(kCurlLibrary, curl_table, curl_open, curl_lock, [](auto find) {
    Curl& t = curl_table;
    decltype(&::curl_global_init) global_init = nullptr;
    find(global_init, "curl_global_init");
    find(t.easy_init, "curl_easy_init");
    find(t.easy_cleanup, "curl_easy_cleanup");
    find(t.easy_setopt, "curl_easy_setopt");
    find(t.easy_getinfo, "curl_easy_getinfo");
    find(t.easy_perform, "curl_easy_perform");
    find(t.easy_strerror, "curl_easy_strerror");
    find(t.slist_append, "curl_slist_append");
    find(t.slist_free_all, "curl_slist_free_all");
    // Not thread-safe in older releases: run here, under the lock, once.
    global_init(CURL_GLOBAL_DEFAULT);
  });
}

const Pq& pq() {
  return open_once(kPqLibrary, pq_table, pq_open, pq_lock, [](auto find) {
    Pq& t = pq_table;
    find(t.connectdb, "PQconnectdb");
    find(t.connectdb_params, "PQconnectdbParams");
    find(t.status, "PQstatus");
    find(t.error_message, "PQerrorMessage");
    find(t.finish, "PQfinish");
    find(t.set_notice_processor, "PQsetNoticeProcessor");
    find(t.exec, "PQexec");
    find(t.exec_params, "PQexecParams");
    find(t.result_status, "PQresultStatus");
    find(t.result_error_message, "PQresultErrorMessage");
    find(t.result_error_field, "PQresultErrorField");
    find(t.clear, "PQclear");
    find(t.ntuples, "PQntuples");
    find(t.nfields, "PQnfields");
    find(t.getisnull, "PQgetisnull");
    find(t.getvalue, "PQgetvalue");
    find(t.getlength, "PQgetlength");
  });
}

bool curl_loaded() { return curl_open.load(std::memory_order_acquire); }
bool pq_loaded() { return pq_open.load(std::memory_order_acquire); }

}  // namespace vesk::client_libraries
